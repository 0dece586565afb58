/*
 * Turns the binding's value types into text, parses offsets and message field selections from
 * text, and copies partition lists to and from the library's C form. The text forms build on one
 * another: a partition's text ends in its offset's, a partition list joins its partitions' texts,
 * and the event texts wrap those lists. Parsing reports bad input as a failed Result carrying an
 * invalid-argument error. The two list conversions mirror each other, except that a partition's
 * error is read from the library list but not written into it.
 */
#include "ravlinpp/kafka/values.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ravlin::cpp {

std::string Offset::String() const {
  switch (value) {
    case RAVLIN_OFFSET_BEGINNING: return "beginning";
    case RAVLIN_OFFSET_END: return "end";
    case RAVLIN_OFFSET_STORED: return "stored";
    case RAVLIN_OFFSET_INVALID: return "unset";
    default: return std::to_string(value);
  }
}

namespace {
// Inherits the call operator of every lambda passed in, so std::visit picks one by ordinary
// overload resolution. There is no deduction guide: naming it without template arguments relies on
// C++20 aggregate deduction.
template <class... F>
struct ValueVisitor : F... {
  using F::operator()...;
};

Result<Offset> OffsetFromText(const std::string& s) {
  if (s == "beginning" || s == "earliest") return OffsetBeginning;
  if (s == "end" || s == "latest") return OffsetEnd;
  if (s == "unset" || s == "invalid") return OffsetInvalid;
  if (s == "stored") return OffsetStored;
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars accepts a minus sign but no plus, so a leading plus is stepped over here: "+12"
  // gives 12, while a lone "+" leaves nothing to parse and ends as invalid syntax.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (s.empty() || ec == std::errc::result_out_of_range)
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "strconv.ParseInt: parsing \"" + s + "\": " +
                                                   (s.empty() || ec != std::errc::result_out_of_range
                                                        ? "invalid syntax"
                                                        : "value out of range"));
  // Requiring p to reach the end rejects trailing characters: "12x" parses 12 without an error
  // code but stops at the x.
  if (ec != std::errc() || p != e)
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "strconv.ParseInt: parsing \"" + s + "\": invalid syntax");
  return Offset(v);
}
}  // namespace

Result<Offset> NewOffset(const OffsetInput& v) {
  auto bad = [](const char* type) -> Result<Offset> {
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG, std::string("Invalid offset type: ") + type);
  };
  // std::visit needs one return type from all the lambdas, hence the explicit Result<Offset>. Each
  // alternative has its own exact overload, so a bool or a double is refused rather than converted
  // to an integer.
  return std::visit(ValueVisitor{[](std::int64_t i) -> Result<Offset> { return Offset(i); },
                             [](int i) -> Result<Offset> { return Offset(i); },
                             [](Offset o) -> Result<Offset> { return o; },
                             [](const std::string& s) { return OffsetFromText(s); },
                             [&](double) { return bad("float64"); }, [&](float) { return bad("float32"); },
                             [&](bool) { return bad("bool"); }},
                    v);
}

std::string String(TimestampType t) {
  switch (t) {
    case TimestampType::CreateTime: return "CreateTime";
    case TimestampType::LogAppendTime: return "LogAppendTime";
    default: return "NotAvailable";
  }
}

// The error suffix appears only when Error_ is set, even if the offset is unset.
std::string TopicPartition::String() const {
  std::string s = (Topic ? *Topic : "<null>") + "[" + std::to_string(Partition) + "]@" + Offset_.String();
  if (Error_) s += "(" + Error_->String() + ")";
  return s;
}

namespace {
// Go's %q of bytes: printable ASCII as is, the usual escapes, else \xNN.
std::string Quote(std::string_view b) {
  std::string out = "\"";
  // The bytes are read as unsigned char so that 0x80 and above fail the printable test and format
  // as two hex digits; a negative char would be widened to a longer number. Multi-byte UTF-8 is
  // therefore escaped byte by byte.
  for (unsigned char c : b) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  return out + "\"";
}
}  // namespace

std::string Header::String() const {
  if (!Value) return Key + "=nil";
  if (Value->empty()) return Key + "=<empty>";
  std::size_t n = Value->size();
  // Cutting starts at 66 bytes but keeps only 50, so the shortest remainder reported is 16: a
  // value of 65 bytes is shown whole, one of 66 as 50 bytes and "(16 more bytes)".
  if (n > 65) return Key + "=" + Quote(std::string_view(*Value).substr(0, 50)) + "(" + std::to_string(n - 50) + " more bytes)";
  return Key + "=" + Quote(*Value);
}

std::string Message::String() const {
  return (TopicPartition_.Topic ? *TopicPartition_.Topic : "") + "[" + std::to_string(TopicPartition_.Partition) +
         "]@" + TopicPartition_.Offset_.String();
}

std::string String(const std::vector<TopicPartition>& l) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.size(); ++i) s += (i ? " " : "") + l[i].String();
  return s + "]";
}

// The cpp:: qualifier is needed in these members: a plain String would find the member function,
// which takes no arguments, and hide the namespace's overloads.
std::string AssignedPartitions::String() const { return "AssignedPartitions: " + cpp::String(Partitions); }
std::string RevokedPartitions::String() const { return "RevokedPartitions: " + cpp::String(Partitions); }
std::string OffsetsCommitted::String() const {
  return "OffsetsCommitted (" + (Error_ ? Error_->String() : std::string("<nil>")) + ", " + cpp::String(Offsets) + ")";
}

std::string LogEvent::String() const {
  std::time_t t = std::chrono::system_clock::to_time_t(Timestamp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char zone[40];
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    // The sign is taken before the offset is made positive, so that hours and minutes both come
    // out unsigned: -12600 seconds becomes 12600, 3 hours and 1800 seconds over, printed as
    // "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return "[" + std::string(date) + zone + "][" + Name + "][" + Tag + "][" + std::to_string(Level) + "]" + Message;
}

std::string String(const Event& e) {
  // For a MessagePtr the non-template lambda wins over the generic one, which would not compile
  // for a shared_ptr; a null pointer prints as "<nil>".
  return std::visit(ValueVisitor{[](const MessagePtr& m) { return m ? m->String() : std::string("<nil>"); },
                             [](const auto& v) { return v.String(); }},
                    e);
}

std::string TypeName(const Event& e) {
  // Indexed by the variant's index, so the names must stay in the order of Event's alternatives; a
  // new alternative needs its name at the same place.
  static const char* const names[] = {"*kafka.Message",      "kafka.Error",         "kafka.AssignedPartitions",
                                      "kafka.RevokedPartitions", "kafka.PartitionEOF", "kafka.OffsetsCommitted",
                                      "*kafka.Stats",        "kafka.OAuthBearerTokenRefresh"};
  return names[e.index()];
}

Result<MessageFields> NewMessageFieldsFrom(const std::string& v) {
  MessageFields f;
  if (v == "all") return f;
  f.DisableAll();
  // An empty text must return here, since the loop below would see one empty field and reject it.
  if (v.empty() || v == "none") return f;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = v.find(',', start);
    // Fields are matched exactly, without trimming, so "key, value" fails on " value". A trailing
    // comma fails too: for "key," start becomes 4, the text's length, and substr yields an empty
    // field.
    std::string field = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (field == "key") f.Key = true;
    else if (field == "value") f.Value = true;
    else if (field == "headers") f.Headers = true;
    else return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "unknown message field: " + field);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return f;
}

ravlin_topic_partition_list_t* NewLibPartsFromTopicPartitions(const std::vector<TopicPartition>& parts) {
  auto* l = ravlin_topic_partition_list_new(static_cast<int>(parts.size()));
  for (const auto& tp : parts) {
    // An absent topic is written as an empty string, so it comes back from
    // NewTopicPartitionsFromLibParts as an empty Topic, not as an absent one.
    auto* el = ravlin_topic_partition_list_add(l, tp.Topic ? tp.Topic->c_str() : "", tp.Partition);
    el->offset = tp.Offset_;
    if (tp.Metadata) {
      // The list frees element metadata with the library's free.
      void* md = std::malloc(tp.Metadata->size() + 1);
      std::memcpy(md, tp.Metadata->data(), tp.Metadata->size());
      el->metadata = md;
      el->metadata_size = tp.Metadata->size();
    }
    if (tp.LeaderEpoch) ravlin_topic_partition_set_leader_epoch(el, *tp.LeaderEpoch);
  }
  return l;
}

std::vector<TopicPartition> NewTopicPartitionsFromLibParts(const ravlin_topic_partition_list_t* l) {
  std::vector<TopicPartition> out;
  if (!l) return out;
  for (int i = 0; i < l->cnt; ++i) {
    const auto& el = l->elems[i];
    TopicPartition tp;
    tp.Topic = el.topic ? std::string(el.topic) : std::string();
    tp.Partition = el.partition;
    tp.Offset_ = el.offset;
    // Built from pointer and length, so zero bytes inside the metadata survive. A size of 0 leaves
    // Metadata absent, which means present but empty metadata does not survive a round trip.
    if (el.metadata_size != 0) tp.Metadata = std::string(static_cast<const char*>(el.metadata), el.metadata_size);
    if (el.err != 0) tp.Error_ = Error(el.err);
    std::int32_t epoch = ravlin_topic_partition_get_leader_epoch(&el);
    // A negative epoch stands for none and leaves LeaderEpoch absent; 0 is a real epoch and is
    // kept.
    if (epoch >= 0) tp.LeaderEpoch = epoch;
    out.push_back(std::move(tp));
  }
  return out;
}

}  // namespace ravlin::cpp

// ravlin_conf.cc: configuration objects: creation with defaults, setting and
// parsing by type, reading back, copying, dumping, desensitising,
// destruction, the documentation printer and the typed option values.
#include "core/ravlin_handle.h"
#include "core/ravlin_conf.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "core/ravlin_pattern.h"

namespace {

// The table ends with a row whose name is the empty string. The loop variable is the table row,
// and rows are visited in table order, so of two rows with the same name and scope the earlier one
// is seen first.
#define FOREACH_PROP(prop) for (const ravlin_conf_prop_t *prop = ravlin_properties; (prop)->name[0]; (prop)++)

// A property is stored at a byte offset within its configuration object, so the row has to belong
// to the same kind of object, global or topic, that conf points to. The offset isn't checked here.
inline void *slot_ptr(void *conf, const ravlin_conf_prop_t *prop) {
  return static_cast<char *>(conf) + prop->offset;
}
inline const void *slot_ptr(const void *conf, const ravlin_conf_prop_t *prop) {
  return static_cast<const char *>(conf) + prop->offset;
}

/* Properties sharing a slot share the mark: the mark is the slot's offset in ints. */
inline int mark_index(const ravlin_conf_prop_t *prop) {
  // With 4-byte ints, a slot at offset 520 gets index 130, which is bit 2 of word 2 (130 / 64 and
  // 130 % 64). The assertion stops a struct that has outgrown the mark array from writing past it.
  int idx = prop->offset / static_cast<int>(sizeof(int));
  RAVLIN_ASSERT(nullptr, idx < RAVLIN_CONF_MODIFIED_WORDS * 64);
  return idx;
}

/* Both object kinds begin with the marks. */
inline uint64_t *marks(void *pconf) { return static_cast<uint64_t *>(pconf); }
// Works through a plain cast, so the mark array must stay the first member of both configuration
// structs; a field put in front of it would be overwritten by set_modified.
inline const uint64_t *marks(const void *pconf) { return static_cast<const uint64_t *>(pconf); }

void set_modified(void *pconf, const ravlin_conf_prop_t *prop) {
  int idx = mark_index(prop);
  marks(pconf)[idx / 64] |= uint64_t{1} << (idx % 64);
}

bool prop_is_modified(const void *pconf, const ravlin_conf_prop_t *prop) {
  int idx = mark_index(prop);
  return marks(pconf)[idx / 64] & (uint64_t{1} << (idx % 64));
}

// Needed after the defaults are stored, because they pass through the same store step as the
// application's values and would count as modified.
void clear_marks(void *pconf) {
  memset(marks(pconf), 0, sizeof(uint64_t) * RAVLIN_CONF_MODIFIED_WORDS);
}

void errf(char *errstr, size_t errstr_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void errf(char *errstr, size_t errstr_size, const char *fmt, ...) {
  // Internal callers that don't want a message pass a null buffer and size 0, as the default and
  // copy paths do. Longer messages are cut to the buffer by vsnprintf.
  if (!errstr || !errstr_size) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(errstr, errstr_size, fmt, ap);
  va_end(ap);
}

/* Overwrites a sensitive text in place: zeros, with a marker at the start of
 * longer texts so a leaked buffer shows what happened. */
void str_desensitize(char *str) {
  // The length is taken before the bytes are cleared, since the text reads as empty afterwards. A
  // text of 8 characters becomes all zeros; one of 12 keeps the 10-byte marker followed by two
  // zeros and its terminator.
  size_t len = strlen(str);
  memset(str, 0, len);
  if (len > 11) memcpy(str, "(REDACTED)", 10);
}

void prop_desensitize(void *pconf, const ravlin_conf_prop_t *prop) {
  // Rows without the sensitive flag are left as they are. Marking a property of another type as
  // sensitive needs a case here first, or the default branch crashes on it.
  if (!(prop->scope & RVL_SENSITIVE)) return;
  switch (prop->type) {
    case RAVLIN_C_STR: {
      char **str = static_cast<char **>(slot_ptr(pconf, prop));
      if (*str) str_desensitize(*str);
      break;
    }
    case RAVLIN_C_INTERNAL:
      break; /* the certificate module owns these */
    default:
      RAVLIN_CRASH(nullptr, "sensitive property of a type that cannot be desensitized");
  }
}

// A name may stand for several bits and counts as set only when all of them are. With ival 5, val
// 4 matches but val 6 does not, as 5 & 6 gives 4. A name with value 0 is never reported as set.
bool s2f_is_set(int ival, int val) { return val && (ival & val) == val; }

/* Renders the value; false when the property has no value in this form. */
bool prop_render(const void *pconf, const ravlin_conf_prop_t *prop, std::string *out) {
  char tmp[64];
  // A negative offset means that the row has no slot. The cases that read through slot therefore
  // need a row with an offset of zero or more.
  const void *slot = prop->offset >= 0 ? slot_ptr(pconf, prop) : nullptr;
  switch (prop->type) {
    case RAVLIN_C_STR: {
      const char *str = *static_cast<char *const *>(slot);
      if (!str) return false;
      *out = str;
      return true;
    }
    case RAVLIN_C_KSTR: {
      const ravlin_proto_str_t *kstr = *static_cast<ravlin_proto_str_t *const *>(slot);
      if (!kstr || !kstr->str) return false;
      *out = kstr->str;
      return true;
    }
    case RAVLIN_C_PATLIST: {
      const ravlin_pattern_list_t *plist = *static_cast<ravlin_pattern_list_t *const *>(slot);
      if (!plist) return false;
      *out = plist->rkpl_orig;
      return true;
    }
    case RAVLIN_C_INT:
      snprintf(tmp, sizeof(tmp), "%i", *static_cast<const int *>(slot));
      *out = tmp;
      return true;
    case RAVLIN_C_DBL:
      snprintf(tmp, sizeof(tmp), "%g", *static_cast<const double *>(slot));
      *out = tmp;
      return true;
    case RAVLIN_C_BOOL:
      *out = *static_cast<const int *>(slot) ? "true" : "false";
      return true;
    // The first name with the stored number wins, so with two names for one number the earlier is
    // reported. A number without a name renders nothing, and the callers skip the row.
    case RAVLIN_C_S2I: {
      int ival = *static_cast<const int *>(slot);
      for (const auto &s2i : prop->s2i) {
        if (s2i.str && s2i.val == ival) {
          *out = s2i.str;
          return true;
        }
      }
      return false;
    }
    // Builds a comma-separated list: with names a=1 and b=2, the value 3 gives "a,b". Names not
    // supported in this build are left out, and no flags at all is still a value, the empty text.
    case RAVLIN_C_S2F: {
      int ival = *static_cast<const int *>(slot);
      out->clear();
      for (const auto &s2i : prop->s2i) {
        if (!s2i.str || s2i.unsupported || !s2f_is_set(ival, s2i.val)) continue;
        if (!out->empty()) *out += ",";
        *out += s2i.str;
      }
      return true;
    }
    case RAVLIN_C_PTR: {
      void *p;
      memcpy(&p, slot, sizeof(p)); /* may hold a function pointer */
      if (!p) return false;
      snprintf(tmp, sizeof(tmp), "%p", p);
      *out = tmp;
      return true;
    }
    default:
      return false;
  }
}

ravlin_conf_res_t anyconf_set(int scope, void *pconf, const char *name, const char *value,
                              char *errstr, size_t errstr_size);

/* The store step: interceptors, the set hook, then the value itself. */
ravlin_conf_res_t anyconf_set_prop0(int scope, void *pconf, const ravlin_conf_prop_t *prop,
                                    const char *istr, int ival, ravlin_conf_set_mode_t set_mode,
                                    char *errstr, size_t errstr_size) {
  // The interceptors may take the setting over: a result other than UNKNOWN ends the store and is
  // handed back. Pointer properties are kept from them because istr then holds a raw address and
  // not text. The scope test comes first since the cast is right only for a global object.
  if ((scope & RVL_GLOBAL) && prop->type != RAVLIN_C_PTR && prop->type != RAVLIN_C_INTERNAL) {
    ravlin_conf_res_t res = ravlin_interceptors_on_conf_set(static_cast<ravlin_conf_t *>(pconf),
                                                            prop->name, istr, errstr, errstr_size);
    if (res != RAVLIN_CONF_UNKNOWN) return res;
  }
  // The hook runs before the slot is touched, so when it rejects the value this function leaves
  // both the old value and its mark in place.
  if (prop->set) {
    ravlin_conf_res_t res = prop->set(scope, pconf, prop->name, istr, slot_ptr(pconf, prop),
                                      set_mode, errstr, errstr_size);
    if (res != RAVLIN_CONF_OK) return res;
  }
  void *slot = slot_ptr(pconf, prop);
  switch (prop->type) {
    // The configuration owns its strings: the old one is released, after wiping if it is
    // sensitive, and the new one is a copy. A null istr goes back to the table default, or to null
    // when there is none.
    case RAVLIN_C_STR: {
      char **str = static_cast<char **>(slot);
      if (*str) {
        if (prop->scope & RVL_SENSITIVE) str_desensitize(*str);
        free(*str);
      }
      if (istr)
        *str = kes_strdup(istr);
      else
        *str = prop->sdef ? kes_strdup(prop->sdef) : nullptr;
      break;
    }
    // Follows the same ownership and default rules as the plain string, with the text held in a
    // protocol string object. The length -1 asks for the whole terminated text.
    case RAVLIN_C_KSTR: {
      auto **kstr = static_cast<ravlin_proto_str_t **>(slot);
      if (*kstr) ravlin_proto_str_destroy(*kstr);
      if (istr)
        *kstr = ravlin_proto_str_new(istr, -1);
      else
        *kstr = prop->sdef ? ravlin_proto_str_new(prop->sdef, -1) : nullptr;
      break;
    }
    case RAVLIN_C_PTR:
      // Copies the address held in istr, not what it points to, so the object behind it must
      // outlive its use.
      memcpy(slot, &istr, sizeof(istr)); /* may hold a function pointer */
      break;
    case RAVLIN_C_INT:
    case RAVLIN_C_S2I:
    case RAVLIN_C_BOOL:
      *static_cast<int *>(slot) = ival;
      break;
    // Flags can be changed step by step. Starting from 6, adding 1 gives 7 and then deleting 2
    // gives 5. Copies and defaults use the replace mode, so the old bits are dropped there.
    case RAVLIN_C_S2F: {
      int *val = static_cast<int *>(slot);
      switch (set_mode) {
        case RAVLIN_CONF_SET_MODE_REPLACE: *val = ival; break;
        case RAVLIN_CONF_SET_MODE_ADD: *val |= ival; break;
        case RAVLIN_CONF_SET_MODE_DEL: *val &= ~ival; break;
      }
      break;
    }
    case RAVLIN_C_DBL:
      *static_cast<double *>(slot) = istr ? strtod(istr, nullptr) : prop->ddef;
      break;
    // The old list goes before the new text is compiled. A text that doesn't compile therefore
    // leaves the slot null, returns INVALID and does not reach the mark below.
    case RAVLIN_C_PATLIST: {
      auto **plist = static_cast<ravlin_pattern_list_t **>(slot);
      if (*plist) ravlin_pattern_list_destroy(*plist);
      *plist = nullptr;
      if (istr) {
        *plist = ravlin_pattern_list_new(istr, errstr, errstr_size);
        if (!*plist) return RAVLIN_CONF_INVALID;
      }
      break;
    }
    // Nothing is stored for these; their hooks do the work. The case still falls out to the mark,
    // so a copied internal property counts as modified in the copy.
    case RAVLIN_C_INTERNAL:
      break;
    default:
      RAVLIN_CRASH(nullptr, "unexpected property type in store");
  }
  // Reached only after a successful store. The mark records that a value was set, not that it
  // differs from the default, so setting a property to its own default also marks it.
  set_modified(pconf, prop);
  return RAVLIN_CONF_OK;
}

const char *skip_space(const char *s) {
  while (isspace(static_cast<unsigned char>(*s))) s++;
  return s;
}

/* Matches a value against the entry's value names; the table's spelling, or nullptr. */
const char *match_value_name(const ravlin_conf_prop_t *prop, const char *value) {
  // The comparison ignores case but the table's spelling is returned, so the stored text has one
  // form however the application wrote it.
  for (const auto &s2i : prop->s2i)
    if (s2i.str && !strcasecmp(s2i.str, value)) return s2i.str;
  return nullptr;
}

/* Parses and checks the value by type, then stores it. */
ravlin_conf_res_t anyconf_set_prop(int scope, void *pconf, const ravlin_conf_prop_t *prop,
                                   const char *value, bool allow_specific, char *errstr,
                                   size_t errstr_size) {
  // Tested before the value is looked at, so a property left out of this build is refused even
  // with a valid value, and the message gives the table's reason.
  if (prop->unsupported) {
    errf(errstr, errstr_size, "Configuration property \"%s\" not supported in this build: %s",
         prop->name, prop->unsupported);
    return RAVLIN_CONF_INVALID;
  }
  switch (prop->type) {
    case RAVLIN_C_STR:
      if (value) value = skip_space(value);
      // A string with a list of names accepts nothing else, and a null value is refused here too.
      // Without a list, a validator decides and also refuses null; with neither, null reaches the
      // store step and restores the default.
      if (prop->s2i[0].str) {
        const char *match = value ? match_value_name(prop, value) : nullptr;
        if (!match) {
          errf(errstr, errstr_size, "Invalid value for configuration property \"%s\": %s",
               prop->name, value ? value : "");
          return RAVLIN_CONF_INVALID;
        }
        value = match;
      } else if (prop->validate && (!value || !prop->validate(prop, value, -1))) {
        errf(errstr, errstr_size, "Invalid value for configuration property \"%s\": %s",
             prop->name, value ? value : "");
        return RAVLIN_CONF_INVALID;
      }
      return anyconf_set_prop0(scope, pconf, prop, value, 0, RAVLIN_CONF_SET_MODE_REPLACE,
                               errstr, errstr_size);

    case RAVLIN_C_KSTR:
    case RAVLIN_C_PATLIST:
      // Unlike the plain string above, a null value passes the name check and restores the default
      // of a protocol string. For a pattern list, null empties the slot. A validator, where the
      // row has one, refuses null in both.
      if (prop->type == RAVLIN_C_KSTR && prop->s2i[0].str && value) {
        const char *match = match_value_name(prop, value);
        if (!match) {
          errf(errstr, errstr_size, "Invalid value for configuration property \"%s\": %s",
               prop->name, value);
          return RAVLIN_CONF_INVALID;
        }
        value = match;
      }
      if (prop->validate && (!value || !prop->validate(prop, value, -1))) {
        errf(errstr, errstr_size, "Invalid value for configuration property \"%s\": %s",
             prop->name, value ? value : "");
        return RAVLIN_CONF_INVALID;
      }
      return anyconf_set_prop0(scope, pconf, prop, value, 0, RAVLIN_CONF_SET_MODE_REPLACE,
                               errstr, errstr_size);

    case RAVLIN_C_PTR:
      /* Not even the hidden test hook is taken from text: configuration text
       * may come from files and secrets, and a text pointer stored where a
       * function is expected would be called. */
      if (!allow_specific) {
        errf(errstr, errstr_size, "Property \"%s\" must be set through dedicated .._set_..() function",
             prop->name);
        return RAVLIN_CONF_INVALID;
      }
      return anyconf_set_prop0(scope, pconf, prop, value, 0, RAVLIN_CONF_SET_MODE_REPLACE,
                               errstr, errstr_size);

    case RAVLIN_C_BOOL: {
      if (!value) {
        errf(errstr, errstr_size, "Bool configuration property \"%s\" cannot be set to empty value",
             prop->name);
        return RAVLIN_CONF_INVALID;
      }
      int ival;
      // The words and single letters are matched without regard to case, so "T" gives 1 and
      // "False" gives 0. Other spellings such as "yes" are refused.
      if (!strcasecmp(value, "true") || !strcasecmp(value, "t") || !strcmp(value, "1")) {
        ival = 1;
      } else if (!strcasecmp(value, "false") || !strcasecmp(value, "f") || !strcmp(value, "0")) {
        ival = 0;
      } else {
        errf(errstr, errstr_size, "Expected bool value for \"%s\": true or false", prop->name);
        return RAVLIN_CONF_INVALID;
      }
      return anyconf_set_prop0(scope, pconf, prop, value, ival, RAVLIN_CONF_SET_MODE_REPLACE,
                               errstr, errstr_size);
    }

    case RAVLIN_C_INT: {
      if (!value) {
        errf(errstr, errstr_size,
             "Integer configuration property \"%s\" cannot be set to empty value", prop->name);
        return RAVLIN_CONF_INVALID;
      }
      char *end;
      // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8. When no number could be read,
      // end still equals value and the text is tried as a name from the table.
      long ival = strtol(value, &end, 0);
      if (end == value) {
        /* No number: one of the value names. */
        bool found = false;
        for (const auto &s2i : prop->s2i) {
          if (!s2i.str || strcasecmp(s2i.str, value)) continue;
          if (s2i.unsupported) {
            errf(errstr, errstr_size,
                 "Unsupported value \"%s\" for configuration property \"%s\": %s", value,
                 prop->name, s2i.unsupported);
            return RAVLIN_CONF_INVALID;
          }
          ival = s2i.val;
          found = true;
          break;
        }
        if (!found) {
          errf(errstr, errstr_size, "Invalid value for configuration property \"%s\"", prop->name);
          return RAVLIN_CONF_INVALID;
        }
      }
      // The check is made on the long, before the cast to int. As both limits are ints, a value
      // that passes fits. Numbers that came from a value name are held to the same range.
      if (ival < prop->vmin || ival > prop->vmax) {
        errf(errstr, errstr_size,
             "Configuration property \"%s\" value %ld is outside allowed range %i..%i\n",
             prop->name, ival, prop->vmin, prop->vmax);
        return RAVLIN_CONF_INVALID;
      }
      return anyconf_set_prop0(scope, pconf, prop, value, static_cast<int>(ival),
                               RAVLIN_CONF_SET_MODE_REPLACE, errstr, errstr_size);
    }

    case RAVLIN_C_DBL: {
      if (!value) {
        errf(errstr, errstr_size, "Float configuration property \"%s\" cannot be set to empty value",
             prop->name);
        return RAVLIN_CONF_INVALID;
      }
      char *end;
      // Parsed here for the checks alone. The store step receives the text and converts it again,
      // because it has no parameter for a double.
      double dval = strtod(value, &end);
      if (end == value) {
        errf(errstr, errstr_size, "Invalid value for configuration property \"%s\"", prop->name);
        return RAVLIN_CONF_INVALID;
      }
      if (dval < prop->dmin || dval > prop->dmax) {
        errf(errstr, errstr_size,
             "Configuration property \"%s\" value %g is outside allowed range %g..%g\n",
             prop->name, dval, prop->dmin, prop->dmax);
        return RAVLIN_CONF_INVALID;
      }
      return anyconf_set_prop0(scope, pconf, prop, value, 0, RAVLIN_CONF_SET_MODE_REPLACE,
                               errstr, errstr_size);
    }

    case RAVLIN_C_S2I:
    case RAVLIN_C_S2F: {
      if (!value) {
        errf(errstr, errstr_size, "Configuration property \"%s\" cannot be set to empty value",
             prop->name);
        return RAVLIN_CONF_INVALID;
      }
      // Walks over the text token by token. For flags, "a,-b" first adds a and then removes b. The
      // bits already in the slot are kept, so a list changes the current value instead of
      // replacing it.
      const char *next = value;
      while (next && *next) {
        const char *s = next;
        const char *t;
        // The comma separates flags only. For a single-choice property the whole text is one
        // token, and next becomes null to end the loop.
        if (prop->type == RAVLIN_C_S2F && (t = strchr(s, ','))) {
          next = t + 1;
        } else {
          t = s + strlen(s);
          next = nullptr;
        }
        while (s < t && isspace(static_cast<unsigned char>(*s))) s++;
        while (t > s && isspace(static_cast<unsigned char>(t[-1]))) t--;
        // Empty tokens are passed over, so "a,,b" means the same as "a,b".
        if (s == t) continue;

        ravlin_conf_set_mode_t set_mode = RAVLIN_CONF_SET_MODE_REPLACE;
        if (prop->type == RAVLIN_C_S2F) {
          set_mode = RAVLIN_CONF_SET_MODE_ADD;
          if (*s == '+') {
            s++;
          } else if (*s == '-') {
            set_mode = RAVLIN_CONF_SET_MODE_DEL;
            s++;
          }
        }
        // The token isn't terminated, so the lengths are compared first. Without that, "ab" would
        // match a name "abc" on its first two characters.
        size_t tlen = static_cast<size_t>(t - s);
        const auto *found = static_cast<decltype(&prop->s2i[0])>(nullptr);
        for (const auto &s2i : prop->s2i) {
          if (s2i.str && strlen(s2i.str) == tlen && !strncasecmp(s2i.str, s, tlen)) {
            found = &s2i;
            break;
          }
        }
        if (!found) {
          errf(errstr, errstr_size, "Invalid value \"%.*s\" for configuration property \"%s\"",
               static_cast<int>(tlen), s, prop->name);
          return RAVLIN_CONF_INVALID;
        }
        if (found->unsupported) {
          errf(errstr, errstr_size,
               "Unsupported value \"%.*s\" for configuration property \"%s\": %s",
               static_cast<int>(tlen), s, prop->name, found->unsupported);
          return RAVLIN_CONF_INVALID;
        }
        // Each flag is stored as soon as it is parsed, so when a later token is wrong the flags
        // before it stay applied. The hook and the interceptors receive the whole text with every
        // token, not the single name.
        ravlin_conf_res_t res = anyconf_set_prop0(scope, pconf, prop, value, found->val, set_mode,
                                                  errstr, errstr_size);
        if (res != RAVLIN_CONF_OK) return res;
        if (prop->type == RAVLIN_C_S2I) break;
      }
      return RAVLIN_CONF_OK;
    }

    case RAVLIN_C_INTERNAL:
      errf(errstr, errstr_size, "Internal property \"%s\" not settable", prop->name);
      return RAVLIN_CONF_INVALID;

    // For such a row the description holds the message for the application, for example why the
    // name can't be used.
    case RAVLIN_C_INVALID:
      errf(errstr, errstr_size, "%s", prop->desc);
      return RAVLIN_CONF_INVALID;

    default:
      RAVLIN_CRASH(nullptr, "unknown property type");
  }
}

ravlin_conf_res_t anyconf_set(int scope, void *pconf, const char *name, const char *value,
                              char *errstr, size_t errstr_size) {
  // Empty text and null mean the same from here on. Depending on the type, that restores the
  // default, empties the slot or is refused.
  if (value && !*value) value = nullptr;
  // Interceptors see the name as the application wrote it, before the table is searched, so they
  // can accept names that the table doesn't have. UNKNOWN means that none took it. A name that is
  // found is offered to them again by the store step, with the table's name.
  if (scope & RVL_GLOBAL) {
    ravlin_conf_res_t res = ravlin_interceptors_on_conf_set(static_cast<ravlin_conf_t *>(pconf),
                                                            name, value, errstr, errstr_size);
    if (res != RAVLIN_CONF_UNKNOWN) return res;
  }
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || strcmp(prop->name, name)) continue;
    // An alias has no value of its own: the call starts over with the target's name, held in sdef,
    // and the same scope. Its target must exist in that scope, or the result is UNKNOWN.
    if (prop->type == RAVLIN_C_ALIAS)
      return anyconf_set(scope, pconf, prop->sdef, value, errstr, errstr_size);
    return anyconf_set_prop(scope, pconf, prop, value, false, errstr, errstr_size);
  }
  errf(errstr, errstr_size, "No such configuration property: \"%s\"", name);
  return RAVLIN_CONF_UNKNOWN;
}

void anyconf_set_defaults(int scope, void *pconf) {
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || prop->type == RAVLIN_C_ALIAS || prop->type == RAVLIN_C_INVALID)
      continue;
    // The constructor runs before the default is stored, so the store finds the slot prepared.
    if (prop->ctor) prop->ctor(scope, pconf);
    // Rows without a default are skipped and keep the zeros of the fresh allocation. The small
    // band around 0 is how a double default is judged to be absent.
    if (prop->sdef || prop->vdef || prop->pdef || (prop->ddef >= 1e-5 || prop->ddef <= -1e-5)) {
      // The text default is preferred, then the pointer default, which travels as an untouched
      // address. The integer default goes separately in ival, and a double default is picked up by
      // the store step because istr is null.
      const char *istr = prop->sdef ? prop->sdef : static_cast<const char *>(prop->pdef);
      anyconf_set_prop0(scope, pconf, prop, istr, prop->vdef, RAVLIN_CONF_SET_MODE_REPLACE,
                        nullptr, 0);
    }
  }
  clear_marks(pconf);
}

ravlin_conf_res_t anyconf_get(int scope, const void *pconf, const char *name, char *dest,
                              size_t *dest_size) {
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || strcmp(prop->name, name)) continue;
    if (prop->type == RAVLIN_C_ALIAS) return anyconf_get(scope, pconf, prop->sdef, dest, dest_size);
    std::string val;
    // A property without a printable value doesn't end the search: a later row with the same name
    // may still have one. If none does, the result is UNKNOWN, the same as for an unknown name.
    if (!prop_render(pconf, prop, &val)) continue;
    // dest may be null to ask for the size. With a 6-character value and *dest_size 4, three
    // characters and a terminator are copied, and *dest_size becomes 7, the size needed. A result
    // larger than the buffer therefore tells the caller that the value was cut.
    if (dest && *dest_size > 0) {
      size_t n = val.size() < *dest_size ? val.size() : *dest_size - 1;
      memcpy(dest, val.data(), n);
      dest[n] = '\0';
    }
    *dest_size = val.size() + 1;
    return RAVLIN_CONF_OK;
  }
  return RAVLIN_CONF_UNKNOWN;
}

const char **anyconf_dump(int scope, const void *pconf, size_t *cntp) {
  size_t max = 0;
  FOREACH_PROP(prop) {
    if (prop->scope & scope) max++;
  }
  // Sized for a name and a value per row in scope; skipped rows leave the end unused. The count
  // given back is that of the strings, twice the number of properties, and ravlin_conf_dump_free
  // expects the same count.
  auto **arr = static_cast<const char **>(kes_calloc(max * 2, sizeof(char *)));
  size_t cnt = 0;
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || prop->type == RAVLIN_C_ALIAS || prop->type == RAVLIN_C_INVALID)
      continue;
    std::string val;
    if (!prop_render(pconf, prop, &val)) continue;
    arr[cnt++] = kes_strdup(prop->name);
    arr[cnt++] = kes_strdup(val.c_str());
  }
  *cntp = cnt;
  return arr;
}

void anyconf_copy(int scope, void *pdst, const void *psrc, size_t filter_cnt, const char **filter) {
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || prop->type == RAVLIN_C_ALIAS || prop->type == RAVLIN_C_INVALID)
      continue;
    // Unmodified values need no copying, as the destination already has the defaults. Internal
    // properties are taken regardless of their mark: ravlin_conf_set_ssl_cert, for one, fills its
    // slots without setting it.
    if (!prop_is_modified(psrc, prop) && prop->type != RAVLIN_C_INTERNAL) continue;
    bool filtered = false;
    // A filter is a prefix: "a." leaves out "a.b" and "a.c". An empty filter text would match each
    // name and so leave out everything.
    for (size_t i = 0; i < filter_cnt && !filtered; i++)
      filtered = !strncmp(prop->name, filter[i], strlen(filter[i]));
    if (filtered) continue;

    const void *srcslot = slot_ptr(psrc, prop);
    const char *val = nullptr;
    int ival = 0;
    std::string text;
    switch (prop->type) {
      case RAVLIN_C_STR:
        val = *static_cast<char *const *>(srcslot);
        break;
      case RAVLIN_C_PTR:
        memcpy(&val, srcslot, sizeof(val));
        // A configuration owns its default topic configuration and destroys it, so the copy gets a
        // duplicate; sharing the address would free it twice. Other pointers are copied as they
        // are.
        if (scope == RVL_GLOBAL &&
            prop->offset == static_cast<int>(offsetof(ravlin_conf_t, topic_conf)) && val)
          val = reinterpret_cast<const char *>(
              ravlin_topic_conf_dup(reinterpret_cast<const ravlin_topic_conf_t *>(val)));
        break;
      case RAVLIN_C_DBL:
        // The store step takes a double as text, so it is rendered first. The string is declared
        // outside the switch to keep val valid until the store has run.
        prop_render(psrc, prop, &text);
        val = text.c_str();
        break;
      case RAVLIN_C_PATLIST: {
        const ravlin_pattern_list_t *plist = *static_cast<ravlin_pattern_list_t *const *>(srcslot);
        if (plist) val = plist->rkpl_orig;
        break;
      }
      case RAVLIN_C_KSTR: {
        const ravlin_proto_str_t *kstr = *static_cast<ravlin_proto_str_t *const *>(srcslot);
        if (kstr) val = kstr->str;
        break;
      }
      case RAVLIN_C_INT:
      case RAVLIN_C_S2I:
      case RAVLIN_C_S2F:
      case RAVLIN_C_BOOL:
        ival = *static_cast<const int *>(srcslot);
        break;
      default:
        break;
    }
    // The copy hook runs before the store. For internal properties it does the whole job, as the
    // store then adds just the mark. It receives both objects, so it may settle several slots in
    // one run, as the certificate hook does.
    if (prop->copy)
      prop->copy(scope, pdst, psrc, slot_ptr(pdst, prop), srcslot, filter_cnt, filter);
    /* Failures while copying are ignored: the source held a valid value. */
    anyconf_set_prop0(scope, pdst, prop, val, ival, RAVLIN_CONF_SET_MODE_REPLACE, nullptr, 0);
  }
}

void anyconf_destroy(int scope, void *pconf) {
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || prop->type == RAVLIN_C_ALIAS || prop->type == RAVLIN_C_INVALID)
      continue;
    void *slot = slot_ptr(pconf, prop);
    switch (prop->type) {
      case RAVLIN_C_STR: {
        char **str = static_cast<char **>(slot);
        if (*str && (prop->scope & RVL_SENSITIVE)) str_desensitize(*str);
        // The hook is told with a null value and the DEL mode that the property is going away,
        // while the slot still points to allocated memory. The slot becomes null after the free,
        // so another row that shares it finds nothing left to release.
        if (prop->set)
          prop->set(scope, pconf, prop->name, nullptr, slot, RAVLIN_CONF_SET_MODE_DEL, nullptr, 0);
        free(*str);
        *str = nullptr;
        break;
      }
      case RAVLIN_C_PTR:
        // The default topic configuration is the one pointer that is owned here. Callbacks and
        // opaque pointers belong to the application and are left alone.
        if (scope == RVL_GLOBAL &&
            prop->offset == static_cast<int>(offsetof(ravlin_conf_t, topic_conf))) {
          auto **tconf = static_cast<ravlin_topic_conf_t **>(slot);
          if (*tconf) ravlin_topic_conf_destroy(*tconf);
          *tconf = nullptr;
        }
        break;
      case RAVLIN_C_PATLIST: {
        auto **plist = static_cast<ravlin_pattern_list_t **>(slot);
        if (*plist) ravlin_pattern_list_destroy(*plist);
        *plist = nullptr;
        break;
      }
      case RAVLIN_C_KSTR: {
        auto **kstr = static_cast<ravlin_proto_str_t **>(slot);
        if (*kstr) ravlin_proto_str_destroy(*kstr);
        *kstr = nullptr;
        break;
      }
      default:
        break;
    }
    // Runs after the slot itself has been released, so a destructor must not expect the property's
    // own string, list or topic configuration to be there.
    if (prop->dtor) prop->dtor(scope, pconf);
  }
}

void anyconf_desensitize(int scope, void *pconf) {
  FOREACH_PROP(prop) {
    if (prop->scope & scope) prop_desensitize(pconf, prop);
  }
}

const ravlin_conf_prop_t *prop_find_or_die(int scope, const char *name) {
  // Aliases are resolved by the lookup, so the row returned has a slot of its own. A missing name
  // is an error in the program and not in the application's input, which is why it crashes instead
  // of returning an error.
  const ravlin_conf_prop_t *prop = ravlin_conf_prop_find(scope, name);
  if (!prop) RAVLIN_CRASH(nullptr, "configuration property missing from the table");
  return prop;
}

/* Dedicated setters store through the ordinary path, allowed to set pointers. */
void set_specific(int scope, void *pconf, const char *name, const void *ptr) {
  const ravlin_conf_prop_t *prop = prop_find_or_die(scope, name);
  char errstr[256];
  // Runs the full type checks with the pointer in place of the text. For pointer properties the
  // address is stored unread; for others, such as "enabled_events", ptr must really point to text.
  // A refusal crashes, because the void setters have no way to report it.
  if (anyconf_set_prop(scope, pconf, prop, static_cast<const char *>(ptr), true, errstr,
                       sizeof(errstr)) != RAVLIN_CONF_OK)
    RAVLIN_CRASH(nullptr, "dedicated configuration setter failed");
}

template <typename F>
void set_specific_fn(int scope, void *pconf, const char *name, F fn) {
  // Function pointers travel as object pointers up to the memcpy in the store step, which needs
  // both to have the same size, as they do on POSIX systems.
  set_specific(scope, pconf, name, reinterpret_cast<const void *>(fn));
}

}  // namespace

void ravlin_conf_set_ptr_internal(ravlin_conf_t *conf, const char *name, const void *ptr) {
  set_specific(RVL_GLOBAL, conf, name, ptr);
}

/* Lookup */

const ravlin_conf_prop_t *ravlin_conf_prop_find(int scope, const char *name) {
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || strcmp(prop->name, name)) continue;
    // Follows the alias to its target, so a row returned from here is not an alias. Null means
    // that the name isn't known in this scope.
    if (prop->type == RAVLIN_C_ALIAS) return ravlin_conf_prop_find(scope, prop->sdef);
    return prop;
  }
  return nullptr;
}

int ravlin_conf_is_modified(const ravlin_conf_t *conf, const char *name) {
  const ravlin_conf_prop_t *prop = ravlin_conf_prop_find(RVL_GLOBAL, name);
  // The name comes from the library's own code, so an unknown one means that caller and table
  // disagree; the process stops rather than report a wrong answer.
  if (!prop) {
    fprintf(stderr, "INTERNAL ERROR: libravlin %s:%d: Configuration property \"%s\" does not exist\n",
            __func__, __LINE__, name);
    abort();
  }
  return prop_is_modified(conf, prop);
}

int ravlin_topic_conf_is_modified(const ravlin_topic_conf_t *tconf, const char *name) {
  const ravlin_conf_prop_t *prop = ravlin_conf_prop_find(RVL_TOPIC, name);
  if (!prop) {
    fprintf(stderr,
            "INTERNAL ERROR: libravlin %s:%d: Topic configuration property \"%s\" does not exist\n",
            __func__, __LINE__, name);
    abort();
  }
  return prop_is_modified(tconf, prop);
}

/* Objects */

ravlin_conf_t *ravlin_conf_new(void) {
  // The zeroed memory is required: the store step releases an old string or list when its slot
  // isn't null, and rows without a default rely on the zeros as their value.
  auto *conf = static_cast<ravlin_conf_t *>(kes_calloc(1, sizeof(ravlin_conf_t)));
  anyconf_set_defaults(RVL_GLOBAL, conf);
  return conf;
}

ravlin_topic_conf_t *ravlin_topic_conf_new(void) {
  auto *tconf = static_cast<ravlin_topic_conf_t *>(kes_calloc(1, sizeof(ravlin_topic_conf_t)));
  anyconf_set_defaults(RVL_TOPIC, tconf);
  return tconf;
}

void ravlin_conf_destroy0(ravlin_conf_t *conf) {
  // The interceptors are told first, while the values are still there. The struct itself is not
  // freed, which suits a configuration embedded in a larger object, as rk->conf is;
  // ravlin_conf_destroy adds the free.
  ravlin_interceptors_on_conf_destroy(conf);
  anyconf_destroy(RVL_GLOBAL, conf);
}

void ravlin_conf_destroy(ravlin_conf_t *conf) {
  ravlin_conf_destroy0(conf);
  free(conf);
}

void ravlin_topic_conf_destroy0(ravlin_topic_conf_t *tconf) { anyconf_destroy(RVL_TOPIC, tconf); }

void ravlin_topic_conf_destroy(ravlin_topic_conf_t *tconf) {
  anyconf_destroy(RVL_TOPIC, tconf);
  free(tconf);
}

void ravlin_conf_own_strings(ravlin_conf_t *conf) {
  FOREACH_PROP(prop) {
    if (!(prop->scope & RVL_GLOBAL)) continue;
    void *slot = slot_ptr(conf, prop);
    if (prop->type == RAVLIN_C_STR) {
      char **str = static_cast<char **>(slot);
      // The old pointer is replaced without being freed, so it must still belong to another
      // object. This fits a struct that was copied byte by byte and shares its strings with the
      // source until this has run.
      if (*str) *str = kes_strdup(*str);
    } else if (prop->type == RAVLIN_C_KSTR) {
      auto **kstr = static_cast<ravlin_proto_str_t **>(slot);
      if (*kstr) *kstr = ravlin_proto_str_new((*kstr)->str, (*kstr)->len);
    }
  }
}

void ravlin_conf_free_strings(ravlin_conf_t *conf) {
  FOREACH_PROP(prop) {
    if (!(prop->scope & RVL_GLOBAL)) continue;
    void *slot = slot_ptr(conf, prop);
    if (prop->type == RAVLIN_C_STR) {
      char **str = static_cast<char **>(slot);
      // The counterpart of ravlin_conf_own_strings: it releases the two string types and nothing
      // else. Pattern lists, the default topic configuration and internal objects are not touched.
      if (*str && (prop->scope & RVL_SENSITIVE)) str_desensitize(*str);
      free(*str);
      *str = nullptr;
    } else if (prop->type == RAVLIN_C_KSTR) {
      auto **kstr = static_cast<ravlin_proto_str_t **>(slot);
      if (*kstr) ravlin_proto_str_destroy(*kstr);
      *kstr = nullptr;
    }
  }
}

ravlin_conf_t *ravlin_conf_dup_filter(const ravlin_conf_t *conf, size_t filter_cnt,
                                      const char **filter) {
  ravlin_conf_t *new_conf = ravlin_conf_new();
  // Comes before the copy because the copying stores go through the interceptors of the new
  // object, so whatever the duplication sets up there has to be in place by then.
  ravlin_interceptors_on_conf_dup(new_conf, conf, filter_cnt, filter);
  anyconf_copy(RVL_GLOBAL, new_conf, conf, filter_cnt, filter);
  return new_conf;
}

ravlin_conf_t *ravlin_conf_dup(const ravlin_conf_t *conf) {
  return ravlin_conf_dup_filter(conf, 0, nullptr);
}

ravlin_topic_conf_t *ravlin_topic_conf_dup(const ravlin_topic_conf_t *tconf) {
  ravlin_topic_conf_t *new_tconf = ravlin_topic_conf_new();
  anyconf_copy(RVL_TOPIC, new_tconf, tconf, 0, nullptr);
  return new_tconf;
}

/* Setting and reading */

ravlin_conf_res_t ravlin_conf_set(ravlin_conf_t *conf, const char *name, const char *value,
                                  char *errstr, size_t errstr_size) {
  ravlin_conf_res_t res = anyconf_set(RVL_GLOBAL, conf, name, value, errstr, errstr_size);
  // Only UNKNOWN leads on to the topic properties. A global property with a bad value returns
  // INVALID at once, with its own message.
  if (res != RAVLIN_CONF_UNKNOWN) return res;
  /* Not a global property: perhaps a topic one, for the default topic configuration. */
  if (!conf->topic_conf) ravlin_conf_set_default_topic_conf(conf, ravlin_topic_conf_new());
  // Hands back the topic result, so a name known to neither scope ends as UNKNOWN. A default topic
  // configuration created just above stays attached in that case too.
  return ravlin_topic_conf_set(conf->topic_conf, name, value, errstr, errstr_size);
}

ravlin_conf_res_t ravlin_topic_conf_set(ravlin_topic_conf_t *tconf, const char *name,
                                        const char *value, char *errstr, size_t errstr_size) {
  // The prefix is optional: "topic.x" and "x" name the same property. It is removed before the
  // table search, whose names are compared exactly.
  if (!strncmp(name, "topic.", strlen("topic."))) name += strlen("topic.");
  return anyconf_set(RVL_TOPIC, tconf, name, value, errstr, errstr_size);
}

ravlin_conf_res_t ravlin_conf_get(const ravlin_conf_t *conf, const char *name, char *dest,
                                  size_t *dest_size) {
  // Looks in the same order as ravlin_conf_set, global first, but creates no topic configuration
  // when there is none.
  if (anyconf_get(RVL_GLOBAL, conf, name, dest, dest_size) == RAVLIN_CONF_OK) return RAVLIN_CONF_OK;
  if (conf->topic_conf) return ravlin_topic_conf_get(conf->topic_conf, name, dest, dest_size);
  return RAVLIN_CONF_UNKNOWN;
}

ravlin_conf_res_t ravlin_topic_conf_get(const ravlin_topic_conf_t *tconf, const char *name,
                                        char *dest, size_t *dest_size) {
  return anyconf_get(RVL_TOPIC, tconf, name, dest, dest_size);
}

/* Dumps */

const char **ravlin_conf_dump(ravlin_conf_t *conf, size_t *cntp) {
  return anyconf_dump(RVL_GLOBAL, conf, cntp);
}

const char **ravlin_topic_conf_dump(ravlin_topic_conf_t *tconf, size_t *cntp) {
  return anyconf_dump(RVL_TOPIC, tconf, cntp);
}

void ravlin_conf_dump_free(const char **arr, size_t cnt) {
  // Names and values are separate allocations, so cnt must be the number the dump returned and not
  // the number of pairs.
  for (size_t i = 0; i < cnt; i++) free(const_cast<char *>(arr[i]));
  free(arr);
}

void ravlin_anyconf_dump_dbg(ravlin_t *rk, int scope, const void *conf, const char *description) {
  if (!(rk->conf.log.debug & RAVLIN_DBG_CONF)) return;
  ravlin_dbg(rk, RAVLIN_DBG_CONF, "CONF", "%s:", description);
  FOREACH_PROP(prop) {
    if (!(prop->scope & scope) || prop->type == RAVLIN_C_ALIAS || prop->type == RAVLIN_C_INVALID)
      continue;
    // Logs what was set explicitly and leaves the defaults out. A sensitive property appears by
    // name when it has a value, with the value replaced.
    if (!prop_is_modified(conf, prop)) continue;
    std::string val;
    if (!prop_render(conf, prop, &val)) continue;
    ravlin_dbg(rk, RAVLIN_DBG_CONF, "CONF", "  %s = %s", prop->name,
               (prop->scope & RVL_SENSITIVE) ? "[redacted]" : val.c_str());
  }
}

/* Desensitising */

void ravlin_conf_desensitize(ravlin_conf_t *conf) {
  // The walk over the global table stops at the pointer to the topic configuration and doesn't
  // follow it, so its sensitive values need a call of their own.
  if (conf->topic_conf) ravlin_topic_conf_desensitize(conf->topic_conf);
  anyconf_desensitize(RVL_GLOBAL, conf);
}

void ravlin_topic_conf_desensitize(ravlin_topic_conf_t *tconf) {
  anyconf_desensitize(RVL_TOPIC, tconf);
}

/* Dedicated setters */

void ravlin_conf_set_events(ravlin_conf_t *conf, int events) {
  char tmp[16];
  // The property is stored through the normal parser, so the number is turned into text first. The
  // 16 bytes are enough for the longest int, "-2147483648", which needs 12 with its terminator.
  snprintf(tmp, sizeof(tmp), "%d", events);
  set_specific(RVL_GLOBAL, conf, "enabled_events", tmp);
}

void ravlin_conf_set_background_event_cb(ravlin_conf_t *conf,
                                         void (*event_cb)(ravlin_t *, ravlin_event_t *, void *)) {
  // Here and in the callback setters below, a null function is stored like another value: it
  // empties the slot, and the property still counts as modified.
  set_specific_fn(RVL_GLOBAL, conf, "background_event_cb", event_cb);
}

void ravlin_conf_set_dr_cb(ravlin_conf_t *conf,
                           void (*dr_cb)(ravlin_t *, void *, size_t, ravlin_resp_err_t, void *,
                                         void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "dr_cb", dr_cb);
}

void ravlin_conf_set_dr_msg_cb(ravlin_conf_t *conf,
                               void (*dr_msg_cb)(ravlin_t *, const ravlin_message_t *, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "dr_msg_cb", dr_msg_cb);
}

void ravlin_conf_set_consume_cb(ravlin_conf_t *conf,
                                void (*consume_cb)(ravlin_message_t *, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "consume_cb", consume_cb);
}

void ravlin_conf_set_rebalance_cb(ravlin_conf_t *conf,
                                  void (*rebalance_cb)(ravlin_t *, ravlin_resp_err_t,
                                                       ravlin_topic_partition_list_t *, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "rebalance_cb", rebalance_cb);
}

void ravlin_conf_set_offset_commit_cb(ravlin_conf_t *conf,
                                      void (*offset_commit_cb)(ravlin_t *, ravlin_resp_err_t,
                                                               ravlin_topic_partition_list_t *,
                                                               void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "offset_commit_cb", offset_commit_cb);
}

void ravlin_conf_set_error_cb(ravlin_conf_t *conf,
                              void (*error_cb)(ravlin_t *, int, const char *, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "error_cb", error_cb);
}

void ravlin_conf_set_throttle_cb(ravlin_conf_t *conf,
                                 void (*throttle_cb)(ravlin_t *, const char *, int32_t, int,
                                                     void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "throttle_cb", throttle_cb);
}

void ravlin_conf_set_log_cb(ravlin_conf_t *conf,
                            void (*log_cb)(const ravlin_t *, int, const char *, const char *)) {
  set_specific_fn(RVL_GLOBAL, conf, "log_cb", log_cb);
}

void ravlin_conf_set_stats_cb(ravlin_conf_t *conf,
                              int (*stats_cb)(ravlin_t *, char *, size_t, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "stats_cb", stats_cb);
}

void ravlin_conf_set_oauthbearer_token_refresh_cb(
    ravlin_conf_t *conf, void (*cb)(ravlin_t *, const char *, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "oauthbearer_token_refresh_cb", cb);
}

void ravlin_conf_enable_sasl_queue(ravlin_conf_t *conf, int enable) {
  // The boolean parser accepts text only, so the flag becomes a word; a nonzero enable of another
  // value also gives "true".
  set_specific(RVL_GLOBAL, conf, "enable_sasl_queue", enable ? "true" : "false");
}

void ravlin_conf_set_socket_cb(ravlin_conf_t *conf, int (*socket_cb)(int, int, int, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "socket_cb", socket_cb);
}

void ravlin_conf_set_connect_cb(ravlin_conf_t *conf,
                                int (*connect_cb)(int, const struct sockaddr *, int, const char *,
                                                  void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "connect_cb", connect_cb);
}

void ravlin_conf_set_closesocket_cb(ravlin_conf_t *conf, int (*closesocket_cb)(int, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "closesocket_cb", closesocket_cb);
}

void ravlin_conf_set_open_cb(ravlin_conf_t *conf,
                             int (*open_cb)(const char *, int, mode_t, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "open_cb", open_cb);
}

void ravlin_conf_set_resolve_cb(ravlin_conf_t *conf,
                                int (*resolve_cb)(const char *, const char *,
                                                  const struct addrinfo *, struct addrinfo **,
                                                  void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "resolve_cb", resolve_cb);
}

void ravlin_conf_set_ssl_cert_verify_cb(ravlin_conf_t *conf,
                                        int (*cb)(ravlin_t *, const char *, int32_t, int *, int,
                                                  const char *, size_t, char *, size_t, void *)) {
  set_specific_fn(RVL_GLOBAL, conf, "ssl.certificate.verify_cb", cb);
}

void ravlin_conf_set_opaque(ravlin_conf_t *conf, void *opaque) {
  // The pointer is stored as it is and never freed by the configuration; the application remains
  // its owner.
  set_specific(RVL_GLOBAL, conf, "opaque", opaque);
}

void ravlin_conf_set_engine_callback_data(ravlin_conf_t *conf, void *callback_data) {
  set_specific(RVL_GLOBAL, conf, "ssl_engine_callback_data", callback_data);
}

void ravlin_conf_set_default_topic_conf(ravlin_conf_t *conf, ravlin_topic_conf_t *tconf) {
  if (conf->topic_conf) {
    // Remembers when a topic configuration with explicit settings is thrown away, since those
    // settings are lost. A replaced one that held defaults alone has no marks and leaves the flag
    // unchanged.
    for (uint64_t word : conf->topic_conf->modified) {
      if (word) {
        conf->topic_conf_replaced = 1;
        break;
      }
    }
    ravlin_topic_conf_destroy(conf->topic_conf);
    conf->topic_conf = nullptr;
  }
  // The configuration takes ownership of tconf and destroys it in anyconf_destroy or on the next
  // replacement, so the caller must not free it. A null tconf leaves no default topic
  // configuration.
  set_specific(RVL_GLOBAL, conf, "default_topic_conf", tconf);
}

ravlin_topic_conf_t *ravlin_conf_get_default_topic_conf(ravlin_conf_t *conf) {
  // The pointer is lent: it stays owned by conf and becomes invalid when conf is destroyed or its
  // default topic configuration is replaced. It may be null.
  return conf->topic_conf;
}

void ravlin_topic_conf_set_partitioner_cb(ravlin_topic_conf_t *tconf,
                                          int32_t (*partitioner)(const ravlin_topic_t *,
                                                                 const void *, size_t, int32_t,
                                                                 void *, void *)) {
  set_specific_fn(RVL_TOPIC, tconf, "partitioner_cb", partitioner);
}

void ravlin_topic_conf_set_msg_order_cmp(ravlin_topic_conf_t *tconf,
                                         int (*msg_order_cmp)(const ravlin_message_t *,
                                                              const ravlin_message_t *)) {
  set_specific_fn(RVL_TOPIC, tconf, "msg_order_cmp", msg_order_cmp);
}

void ravlin_topic_conf_set_opaque(ravlin_topic_conf_t *tconf, void *rkt_opaque) {
  set_specific(RVL_TOPIC, tconf, "opaque", rkt_opaque);
}

/* Default socket and open callbacks */

int ravlin_socket_cb_linux(int domain, int type, int protocol, void * /*opaque*/) {
  // The close-on-exec flag is set as the socket is created. Setting it with a later fcntl would
  // leave a moment in which another thread's fork and exec could pass the descriptor on.
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int ravlin_open_cb_linux(const char *pathname, int flags, mode_t mode, void * /*opaque*/) {
  // Sets close-on-exec in the same call, for the same reason as the socket above.
  return open(pathname, flags | O_CLOEXEC, mode);
}

/* Documentation printer */

void ravlin_conf_properties_show(FILE *fp) {
  static const char dash80[] =
      "----------------------------------------------------------------------------------------";
  int last = 0;
  FOREACH_PROP(prop) {
    if ((prop->scope & RVL_HIDDEN) || prop->type == RAVLIN_C_INVALID) continue;
    // A heading is printed when the row's scope isn't the one of the current section. With last at
    // 0 the first row gets one too. Rows of one scope have to stand together in the table, or the
    // headings would repeat.
    if (!(prop->scope & last)) {
      fprintf(fp, "%s## %s configuration properties\n\n", last ? "\n\n" : "",
              (prop->scope & RVL_GLOBAL) ? "Global" : "Topic");
      fprintf(fp,
              "%-40s | %3s | %-15s | %13s | %-10s | %-25s\n"
              "%.*s-|-%.*s-|-%.*s-|-%.*s:|-%.*s-| -%.*s\n",
              "Property", "C/P", "Range", "Default", "Importance", "Description", 40, dash80, 3,
              dash80, 15, dash80, 13, dash80, 10, dash80, 25, dash80);
      last = prop->scope & (RVL_GLOBAL | RVL_TOPIC);
    }
    fprintf(fp, "%-40s | ", prop->name);

    const ravlin_conf_prop_t *p = prop;
    if (prop->type == RAVLIN_C_ALIAS) {
      // For an alias, the range, default, type and description come from the target row p, while
      // the name, importance and the experimental and deprecated notes come from the alias row
      // prop.
      p = ravlin_conf_prop_find(prop->scope & (RVL_GLOBAL | RVL_TOPIC), prop->sdef);
      RAVLIN_ASSERT(nullptr, p != nullptr);
    }
    // A row with neither or both of the two bits prints "*", so a property that names no client
    // type counts as valid for both.
    int cp = p->scope & (RVL_PRODUCER | RVL_CONSUMER);
    fprintf(fp, "%3s | ", cp == RVL_PRODUCER ? " P " : cp == RVL_CONSUMER ? " C " : " * ");

    auto names = [](const ravlin_conf_prop_t *q) {
      std::string s;
      for (const auto &s2i : q->s2i) {
        if (!s2i.str) continue;
        if (!s.empty()) s += ", ";
        s += s2i.str;
      }
      return s;
    };
    const char *typeinfo = "";
    char tmp[512];
    switch (p->type) {
      case RAVLIN_C_STR:
      case RAVLIN_C_KSTR:
      case RAVLIN_C_PATLIST:
        fprintf(fp, "%-15s | %13s", names(p).c_str(), p->sdef ? p->sdef : "");
        typeinfo = p->type == RAVLIN_C_PATLIST ? "pattern list" : "string";
        break;
      case RAVLIN_C_INT:
        snprintf(tmp, sizeof(tmp), "%d .. %d", p->vmin, p->vmax);
        fprintf(fp, "%-15s | %13i", tmp, p->vdef);
        typeinfo = "integer";
        break;
      case RAVLIN_C_DBL:
        snprintf(tmp, sizeof(tmp), "%g .. %g", p->dmin, p->dmax);
        fprintf(fp, "%-15s | %13g", tmp, p->ddef);
        typeinfo = "float";
        break;
      case RAVLIN_C_S2I: {
        const char *def = "";
        for (const auto &s2i : p->s2i)
          if (s2i.str && s2i.val == p->vdef) {
            def = s2i.str;
            break;
          }
        fprintf(fp, "%-15s | %13s", names(p).c_str(), def);
        typeinfo = "enum value";
        break;
      }
      case RAVLIN_C_S2F: {
        std::string def;
        for (const auto &s2i : p->s2i) {
          if (!s2i.str || s2i.unsupported || !s2f_is_set(p->vdef, s2i.val)) continue;
          if (!def.empty()) def += ",";
          def += s2i.str;
        }
        // The column of possible names stays empty for this one property; its default flags are
        // still printed.
        fprintf(fp, "%-15s | %13s", strcmp(p->name, "builtin.features") ? names(p).c_str() : "",
                def.c_str());
        typeinfo = "CSV flags";
        break;
      }
      case RAVLIN_C_BOOL:
        fprintf(fp, "%-15s | %13s", "true, false", p->vdef ? "true" : "false");
        typeinfo = "boolean";
        break;
      case RAVLIN_C_PTR:
      case RAVLIN_C_INTERNAL:
        fprintf(fp, "%-15s | %-13s", "", "");
        typeinfo = "see dedicated API";
        break;
      default:
        break;
    }
    fprintf(fp, " | %-10s | ",
            (prop->scope & RVL_HIGH) ? "high" : (prop->scope & RVL_MED) ? "medium" : "low");
    if (prop->scope & RVL_EXPERIMENTAL) fprintf(fp, "**EXPERIMENTAL**: subject to change or removal. ");
    if (prop->scope & RVL_DEPRECATED) fprintf(fp, "**DEPRECATED** ");
    if (prop->type == RAVLIN_C_ALIAS) fprintf(fp, "Alias for `%s`: ", p->name);
    fprintf(fp, "%s <br>*Type: %s*\n", p->desc, typeinfo);
  }
  fprintf(fp, "\n");
  fprintf(fp, "### C/P legend: C = Consumer, P = Producer, * = both\n");
}

/* Key/value splitting */

char **ravlin_conf_kv_split(const char **input, size_t incnt, size_t *cntp) {
  // First pass: checks the input and adds up the text size before anything is allocated, so a bad
  // entry returns null with nothing to release and *cntp untouched. An entry is bad without "=" or
  // with an empty key; an empty value is accepted.
  size_t textsize = 0;
  for (size_t i = 0; i < incnt; i++) {
    const char *eq = strchr(input[i], '=');
    if (!eq || eq == input[i]) return nullptr;
    textsize += strlen(input[i]) + 1;
  }
  // One block holds the pointer array and, behind it, the text, so a single free releases the
  // result. The "=" and the end of the input each become a terminator: "a=b=c" needs 5 + 1 bytes,
  // for "a" (2) and "b=c" (4).
  char **arr = static_cast<char **>(kes_malloc(sizeof(char *) * incnt * 2 + textsize));
  char *p = reinterpret_cast<char *>(arr + incnt * 2);
  for (size_t i = 0; i < incnt; i++) {
    const char *eq = strchr(input[i], '=');
    size_t klen = static_cast<size_t>(eq - input[i]);
    size_t vlen = strlen(eq + 1);
    arr[i * 2] = p;
    memcpy(p, input[i], klen);
    p[klen] = '\0';
    p += klen + 1;
    arr[i * 2 + 1] = p;
    memcpy(p, eq + 1, vlen + 1);
    p += vlen + 1;
  }
  *cntp = incnt * 2;
  return arr;
}

/* Typed option values */

void ravlin_confval_init_int(ravlin_confval_t *confval, const char *name, int vmin, int vmax,
                             int vdef) {
  // Clears is_set and the whole union. The value then starts at the default, so reading it before
  // a set gives vdef.
  memset(confval, 0, sizeof(*confval));
  confval->name = name;
  confval->valuetype = RAVLIN_CONFVAL_INT;
  confval->is_enabled = 1;
  confval->u.INT.vmin = vmin;
  confval->u.INT.vmax = vmax;
  confval->u.INT.vdef = vdef;
  confval->u.INT.v = vdef;
}

void ravlin_confval_init_ptr(ravlin_confval_t *confval, const char *name) {
  memset(confval, 0, sizeof(*confval));
  confval->name = name;
  confval->valuetype = RAVLIN_CONFVAL_PTR;
  confval->is_enabled = 1;
}

void ravlin_confval_disable(ravlin_confval_t *confval, const char *name) {
  // Leaves the option with its name alone, which ravlin_confval_set_type needs for its message
  // when it refuses the option.
  memset(confval, 0, sizeof(*confval));
  confval->name = name;
  confval->is_enabled = 0;
}

ravlin_resp_err_t ravlin_confval_set_type(ravlin_confval_t *confval,
                                          ravlin_confval_type_t valuetype, const void *valuep,
                                          char *errstr, size_t errstr_size) {
  if (!confval->is_enabled) {
    errf(errstr, errstr_size, "\"%s\" is not supported for this operation", confval->name);
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  switch (confval->valuetype) {
    case RAVLIN_CONFVAL_INT: {
      int v;
      const char *end = static_cast<const char *>(valuep);
      // Null restores the default and marks the option as not set, whatever valuetype says, since
      // this comes before the type is looked at.
      if (!valuep) {
        confval->u.INT.v = confval->u.INT.vdef;
        confval->is_set = 0;
        return RAVLIN_RESP_ERR_NO_ERROR;
      }
      switch (valuetype) {
        case RAVLIN_CONFVAL_INT:
          v = *static_cast<const int *>(valuep);
          break;
        case RAVLIN_CONFVAL_STR: {
          char *endp;
          v = static_cast<int>(strtol(static_cast<const char *>(valuep), &endp, 0));
          // strtol leaves endp at the start when it finds no number. Base 0 also accepts the
          // hexadecimal and octal prefixes.
          if (endp == end) {
            errf(errstr, errstr_size, "Invalid value type for \"%s\": expecting integer",
                 confval->name);
            return RAVLIN_RESP_ERR__INVALID_TYPE;
          }
          break;
        }
        default:
          errf(errstr, errstr_size, "Invalid value type for \"%s\": expecting integer",
               confval->name);
          return RAVLIN_RESP_ERR__INVALID_ARG;
      }
      // Both limits at 0 mean that there is no range. With limits 0 and 10, the value 11 is
      // refused and the earlier value stays, because it is assigned after this check.
      if ((confval->u.INT.vmin || confval->u.INT.vmax) &&
          (v < confval->u.INT.vmin || v > confval->u.INT.vmax)) {
        errf(errstr, errstr_size, "Invalid value type for \"%s\": expecting integer in range %d..%d",
             confval->name, confval->u.INT.vmin, confval->u.INT.vmax);
        return RAVLIN_RESP_ERR__INVALID_ARG;
      }
      confval->u.INT.v = v;
      confval->is_set = 1;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    case RAVLIN_CONFVAL_STR: {
      if (!valuep) {
        free(confval->u.STR.v);
        confval->u.STR.v = confval->u.STR.vdef ? kes_strdup(confval->u.STR.vdef) : nullptr;
        confval->is_set = 0;
        return RAVLIN_RESP_ERR_NO_ERROR;
      }
      if (valuetype != RAVLIN_CONFVAL_STR) {
        errf(errstr, errstr_size, "Invalid value type for \"%s\": expecting string", confval->name);
        return RAVLIN_RESP_ERR__INVALID_ARG;
      }
      size_t vlen = strlen(static_cast<const char *>(valuep));
      // A limit of 0 is not applied. With minlen 1 and maxlen 5, "abcdef" has length 6 and is
      // refused before the old string is freed.
      if ((confval->u.STR.minlen && vlen < confval->u.STR.minlen) ||
          (confval->u.STR.maxlen && vlen > confval->u.STR.maxlen)) {
        errf(errstr, errstr_size, "Invalid value for \"%s\": expecting string with length %zu..%zu",
             confval->name, confval->u.STR.minlen, confval->u.STR.maxlen);
        return RAVLIN_RESP_ERR__INVALID_ARG;
      }
      free(confval->u.STR.v);
      // The option keeps its own copy, so the caller may release valuep after the call.
      confval->u.STR.v = kes_strdup(static_cast<const char *>(valuep));
      confval->is_set = 1;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    case RAVLIN_CONFVAL_PTR:
      // The address is stored and the caller keeps ownership of what it points to. Null is a value
      // here and sets is_set, unlike the integer and string cases, where it restores the default.
      confval->u.PTR = const_cast<void *>(valuep);
      confval->is_set = 1;
      return RAVLIN_RESP_ERR_NO_ERROR;
  }
  return RAVLIN_RESP_ERR__INVALID_ARG;
}

int ravlin_confval_get_int(const ravlin_confval_t *confval) {
  // Reading an option as the wrong type would take other bytes of the union for the value, so the
  // getters assert the type first.
  RAVLIN_ASSERT(nullptr, confval->valuetype == RAVLIN_CONFVAL_INT);
  return confval->u.INT.v;
}

const char *ravlin_confval_get_str(const ravlin_confval_t *confval) {
  RAVLIN_ASSERT(nullptr, confval->valuetype == RAVLIN_CONFVAL_STR);
  // The string belongs to the option and is freed by the next successful set, so a caller that
  // needs it longer has to copy it. It is null when there is neither a value nor a default.
  return confval->u.STR.v;
}

void *ravlin_confval_get_ptr(const ravlin_confval_t *confval) {
  RAVLIN_ASSERT(nullptr, confval->valuetype == RAVLIN_CONFVAL_PTR);
  return confval->u.PTR;
}

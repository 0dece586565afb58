// Operations: construction, replies, synchronous requests, the standard
// handling every queue server applies, and destruction.
#include "core/ravlin_op.h"
#include "cgrp/ravlin_cgrp_int.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kes/kes_alloc.h"
#include "core/ravlin_error.h"
#include "core/ravlin_queue.h"
#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

namespace {

/* Size entry of a type whose operation is the header alone. */
constexpr size_t kNoPayload = 1234567;

/* Display names, stored in the reply form; the plain name starts six characters in. */
constexpr const char* kOpNames[RAVLIN_OP__END] = {
    "REPLY:NONE", // RAVLIN_OP_NONE
    "REPLY:FETCH", // RAVLIN_OP_FETCH
    "REPLY:ERR", // RAVLIN_OP_ERR
    "REPLY:CONSUMER_ERR", // RAVLIN_OP_CONSUMER_ERR
    "REPLY:DR", // RAVLIN_OP_DR
    "REPLY:STATS", // RAVLIN_OP_STATS
    "REPLY:OFFSET_COMMIT", // RAVLIN_OP_OFFSET_COMMIT
    "REPLY:NODE_UPDATE", // RAVLIN_OP_NODE_UPDATE
    "REPLY:XMIT_BUF", // RAVLIN_OP_XMIT_BUF
    "REPLY:RECV_BUF", // RAVLIN_OP_RECV_BUF
    "REPLY:XMIT_RETRY", // RAVLIN_OP_XMIT_RETRY
    "REPLY:FETCH_START", // RAVLIN_OP_FETCH_START
    "REPLY:FETCH_STOP", // RAVLIN_OP_FETCH_STOP
    "REPLY:SEEK", // RAVLIN_OP_SEEK
    "REPLY:PAUSE", // RAVLIN_OP_PAUSE
    "REPLY:OFFSET_FETCH", // RAVLIN_OP_OFFSET_FETCH
    "REPLY:PARTITION_JOIN", // RAVLIN_OP_PARTITION_JOIN
    "REPLY:PARTITION_LEAVE", // RAVLIN_OP_PARTITION_LEAVE
    "REPLY:REBALANCE", // RAVLIN_OP_REBALANCE
    "REPLY:TERMINATE", // RAVLIN_OP_TERMINATE
    "REPLY:COORD_QUERY", // RAVLIN_OP_COORD_QUERY
    "REPLY:SUBSCRIBE", // RAVLIN_OP_SUBSCRIBE
    "REPLY:ASSIGN", // RAVLIN_OP_ASSIGN
    "REPLY:GET_SUBSCRIPTION", // RAVLIN_OP_GET_SUBSCRIPTION
    "REPLY:GET_ASSIGNMENT", // RAVLIN_OP_GET_ASSIGNMENT
    "REPLY:THROTTLE", // RAVLIN_OP_THROTTLE
    "REPLY:NAME", // RAVLIN_OP_NAME
    "REPLY:CG_METADATA", // RAVLIN_OP_CG_METADATA
    "REPLY:OFFSET_RESET", // RAVLIN_OP_OFFSET_RESET
    "REPLY:METADATA", // RAVLIN_OP_METADATA
    "REPLY:LOG", // RAVLIN_OP_LOG
    "REPLY:WAKEUP", // RAVLIN_OP_WAKEUP
    "REPLY:CREATETOPICS", // RAVLIN_OP_CREATETOPICS
    "REPLY:DELETETOPICS", // RAVLIN_OP_DELETETOPICS
    "REPLY:CREATEPARTITIONS", // RAVLIN_OP_CREATEPARTITIONS
    "REPLY:ALTERCONFIGS", // RAVLIN_OP_ALTERCONFIGS
    "REPLY:INCREMENTALALTERCONFIGS", // RAVLIN_OP_INCREMENTALALTERCONFIGS
    "REPLY:DESCRIBECONFIGS", // RAVLIN_OP_DESCRIBECONFIGS
    "REPLY:DELETERECORDS", // RAVLIN_OP_DELETERECORDS
    "REPLY:LISTCONSUMERGROUPS", // RAVLIN_OP_LISTCONSUMERGROUPS
    "REPLY:DESCRIBECONSUMERGROUPS", // RAVLIN_OP_DESCRIBECONSUMERGROUPS
    "REPLY:DESCRIBECLUSTER", // RAVLIN_OP_DESCRIBECLUSTER
    "REPLY:DESCRIBETOPICS", // RAVLIN_OP_DESCRIBETOPICS
    "REPLY:DELETEGROUPS", // RAVLIN_OP_DELETEGROUPS
    "REPLY:DELETECONSUMERGROUPOFFSETS", // RAVLIN_OP_DELETECONSUMERGROUPOFFSETS
    "REPLY:CREATEACLS", // RAVLIN_OP_CREATEACLS
    "REPLY:DESCRIBEACLS", // RAVLIN_OP_DESCRIBEACLS
    "REPLY:DELETEACLS", // RAVLIN_OP_DELETEACLS
    "REPLY:ALTERCONSUMERGROUPOFFSETS", // RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS
    "REPLY:LISTCONSUMERGROUPOFFSETS", // RAVLIN_OP_LISTCONSUMERGROUPOFFSETS
    "REPLY:ADMIN_FANOUT", // RAVLIN_OP_ADMIN_FANOUT
    "REPLY:ADMIN_RESULT", // RAVLIN_OP_ADMIN_RESULT
    "REPLY:PURGE", // RAVLIN_OP_PURGE
    "REPLY:CONNECT", // RAVLIN_OP_CONNECT
    "REPLY:OAUTHBEARER_REFRESH", // RAVLIN_OP_OAUTHBEARER_REFRESH
    "REPLY:MOCK", // RAVLIN_OP_MOCK
    "REPLY:BROKER_MONITOR", // RAVLIN_OP_BROKER_MONITOR
    "REPLY:TXN", // RAVLIN_OP_TXN
    "REPLY:GET_REBALANCE_PROTOCOL", // RAVLIN_OP_GET_REBALANCE_PROTOCOL
    "REPLY:LEADERS", // RAVLIN_OP_LEADERS
    "REPLY:BARRIER", // RAVLIN_OP_BARRIER
    "REPLY:SASL_REAUTH", // RAVLIN_OP_SASL_REAUTH
    "REPLY:DESCRIBEUSERSCRAMCREDENTIALS", // RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS
    "REPLY:ALTERUSERSCRAMCREDENTIALS", // RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS
    "REPLY:LISTOFFSETS", // RAVLIN_OP_LISTOFFSETS
    "REPLY:METADATA_UPDATE", // RAVLIN_OP_METADATA_UPDATE
    "REPLY:RAVLIN_OP_SET_TELEMETRY_BROKER", // RAVLIN_OP_SET_TELEMETRY_BROKER
    "REPLY:RAVLIN_OP_TERMINATE_TELEMETRY", // RAVLIN_OP_TERMINATE_TELEMETRY
    "REPLY:ELECTLEADERS", // RAVLIN_OP_ELECTLEADERS
};

/* Payload sizes; 0 means the type cannot be created. */
constexpr size_t kOpSizes[RAVLIN_OP__END] = {
    0, // RAVLIN_OP_NONE
    sizeof(ravlin_op_fetch_s), // RAVLIN_OP_FETCH
    sizeof(ravlin_op_err_s), // RAVLIN_OP_ERR
    sizeof(ravlin_op_err_s), // RAVLIN_OP_CONSUMER_ERR
    sizeof(ravlin_op_dr_s), // RAVLIN_OP_DR
    sizeof(ravlin_op_stats_s), // RAVLIN_OP_STATS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_OFFSET_COMMIT
    sizeof(ravlin_op_node_s), // RAVLIN_OP_NODE_UPDATE
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_XMIT_BUF
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_RECV_BUF
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_XMIT_RETRY
    sizeof(ravlin_op_fetch_s), // RAVLIN_OP_FETCH_START
    kNoPayload, // RAVLIN_OP_FETCH_STOP
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_SEEK
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_PAUSE
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_OFFSET_FETCH
    kNoPayload, // RAVLIN_OP_PARTITION_JOIN
    kNoPayload, // RAVLIN_OP_PARTITION_LEAVE
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_REBALANCE
    kNoPayload, // RAVLIN_OP_TERMINATE
    kNoPayload, // RAVLIN_OP_COORD_QUERY
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_SUBSCRIBE
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_ASSIGN
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_GET_SUBSCRIPTION
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_GET_ASSIGNMENT
    sizeof(ravlin_op_throttle_s), // RAVLIN_OP_THROTTLE
    sizeof(ravlin_op_name_s), // RAVLIN_OP_NAME
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_CG_METADATA
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_OFFSET_RESET
    sizeof(ravlin_op_metadata_s), // RAVLIN_OP_METADATA
    sizeof(ravlin_op_log_s), // RAVLIN_OP_LOG
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_WAKEUP (a callback op may carry a pointer)
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_CREATETOPICS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DELETETOPICS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_CREATEPARTITIONS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_ALTERCONFIGS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_INCREMENTALALTERCONFIGS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DESCRIBECONFIGS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DELETERECORDS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_LISTCONSUMERGROUPS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DESCRIBECONSUMERGROUPS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DESCRIBECLUSTER
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DESCRIBETOPICS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DELETEGROUPS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DELETECONSUMERGROUPOFFSETS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_CREATEACLS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DESCRIBEACLS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DELETEACLS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_LISTCONSUMERGROUPOFFSETS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_ADMIN_FANOUT
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_ADMIN_RESULT
    sizeof(ravlin_op_purge_s), // RAVLIN_OP_PURGE
    kNoPayload, // RAVLIN_OP_CONNECT
    kNoPayload, // RAVLIN_OP_OAUTHBEARER_REFRESH
    sizeof(ravlin_op_mock_s), // RAVLIN_OP_MOCK
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_BROKER_MONITOR
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_TXN
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_GET_REBALANCE_PROTOCOL
    sizeof(ravlin_op_leaders_s), // RAVLIN_OP_LEADERS
    kNoPayload, // RAVLIN_OP_BARRIER
    kNoPayload, // RAVLIN_OP_SASL_REAUTH
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_LISTOFFSETS
    sizeof(ravlin_op_metadata_s), // RAVLIN_OP_METADATA_UPDATE
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_SET_TELEMETRY_BROKER
    kNoPayload, // RAVLIN_OP_TERMINATE_TELEMETRY
    sizeof(ravlin_op_generic_s), // RAVLIN_OP_ELECTLEADERS
};

}  // namespace

// The flag bits are masked off to find the name, then RAVLIN_OP_REPLY picks the form: a SEEK
// request prints as "SEEK", its reply as "REPLY:SEEK". The result points into static storage and
// must not be freed.
const char* ravlin_op2str(int32_t type) {
  int32_t t = type & RAVLIN_OP_TYPE_MASK;
  // The table is filled by position. A type appended to the enum without a name reads as nullptr
  // here and crashes, rather than printing rubbish; one inserted in the middle shifts every later
  // name.
  if (t < 0 || t >= RAVLIN_OP__END || !kOpNames[t]) RAVLIN_CRASH(nullptr, "assert: unknown op type");
  return (type & RAVLIN_OP_REPLY) ? kOpNames[t] : kOpNames[t] + 6;
}

// Header and payload are one zeroed allocation, so unset pointers are null and ravlin_op_destroy
// can test them. The flags in type are stored along with it; only the table lookup masks them.
ravlin_op_t* ravlin_op_new0(int32_t type) {
  int32_t t = type & RAVLIN_OP_TYPE_MASK;
  // Zero also catches a type that was added to the enum but not to the size table. This is why
  // header-only types need the separate kNoPayload marker instead of 0.
  if (t < 0 || t >= RAVLIN_OP__END || kOpSizes[t] == 0)
    RAVLIN_CRASH(nullptr, "assert: op type has no size");
  size_t sz = sizeof(ravlin_op_s);
  if (kOpSizes[t] != kNoPayload) sz += kOpSizes[t];
  auto* rko = static_cast<ravlin_op_t*>(kes_calloc(1, sz));
  rko->type = type;
  return rko;
}

namespace {

// Slot n of a block starts kBlockHdrSize + n * kFetchOpSize bytes into it. Both values must stay
// multiples of 16 for the aligned stores in ravlin_op_block_take.
constexpr size_t kFetchOpSize = RAVLIN_OP_BLOCK_OP_SIZE;
constexpr size_t kBlockHdrSize = RAVLIN_OP_BLOCK_HDR_SIZE;

/* The maker's share of the count: it takes ops without counting each, and
 * gives back this share less the ops it took when it is done. */
constexpr int32_t kMakerShare = 1 << 30;

/* Released full-size blocks kept for the next batches, process-wide: the
 * fetch path then neither allocates nor touches fresh pages (which the
 * allocator hands back to the system and takes again, a page fault each). */
constexpr int kPoolMax = 32;
// A last-in, first-out list linked through next_free; lock guards head and cnt. It holds at most
// kPoolMax blocks, all of capacity RAVLIN_OP_BLOCK_MAX, so whichever comes first fits any
// full-size request.
struct BlockPool {
  std::mutex lock;
  ravlin_op_block_s* head = nullptr;
  int cnt = 0;
};
// Initialising a function-local static is thread-safe, so the first callers may race here.
BlockPool& block_pool() {
  static BlockPool* pool = new BlockPool();  // never destroyed: blocks may be released at exit
  return *pool;
}

/* The last reference went: the block's partition and buffer references go,
 * the memory to the pool or back to the allocator. */
void block_free(ravlin_op_block_t* blk) {
  // The references are dropped before the pool lock is taken, which keeps whatever their
  // destructors do out of the critical section. Clearing the pointers leaves no stale ones in a
  // pooled block.
  if (blk->rkbuf) ravlin_buf_destroy(blk->rkbuf);
  if (blk->rktp) ravlin_toppar_destroy(blk->rktp);
  blk->rkbuf = nullptr;
  blk->rktp = nullptr;
  // Smaller blocks are not pooled; ravlin_op_block_new looks in the pool only for full-size
  // requests and expects that capacity.
  if (blk->cap == RAVLIN_OP_BLOCK_MAX) {
    BlockPool& pool = block_pool();
    std::lock_guard lk(pool.lock);
    if (pool.cnt < kPoolMax) {
      blk->next_free = pool.head;
      pool.head = blk;
      pool.cnt++;
      return;
    }
  }
  // Reached for small blocks and when the pool is full. The memory came from aligned_alloc with
  // placement new, hence the explicit destructor call and free instead of delete.
  blk->~ravlin_op_block_s();
  std::free(blk);
}

}  // namespace

// Makes a block of up to cap fetch ops that share one partition and one buffer reference. A cap of
// 0 or less gives nullptr, which the other block calls used by the maker accept. The maker takes
// ops from one thread, since used is a plain counter, and must finish with ravlin_op_block_done or
// the block is never released.
ravlin_op_block_t* ravlin_op_block_new(int32_t cap, ravlin_toppar_t* rktp, ravlin_buf_t* rkbuf) {
  if (cap <= 0) return nullptr;
  if (cap > RAVLIN_OP_BLOCK_MAX) cap = RAVLIN_OP_BLOCK_MAX;
  ravlin_op_block_t* blk = nullptr;
  if (cap == RAVLIN_OP_BLOCK_MAX) {
    BlockPool& pool = block_pool();
    std::lock_guard lk(pool.lock);
    if ((blk = pool.head)) {
      pool.head = blk->next_free;
      pool.cnt--;
    }
  }
  if (!blk) {
    // Rounded up to a multiple of 64, as aligned_alloc may demand a size divisible by the
    // alignment: 100 becomes 163 & ~63 = 128, and 128 stays 128.
    size_t size = (kBlockHdrSize + static_cast<size_t>(cap) * kFetchOpSize + 63) & ~static_cast<size_t>(63);
    void* mem = std::aligned_alloc(64, size);
    if (!mem) kes_alloc_fail("aligned_alloc", size);
    // Only the header is constructed. The op slots stay raw, here as in a recycled block, and are
    // cleared one by one when taken.
    blk = new (mem) ravlin_op_block_s();
    blk->cap = cap;
  }
  // Relaxed is enough because no other thread knows the block yet. The fields set below have to be
  // renewed for recycled blocks as well.
  blk->refcnt.store(kMakerShare, std::memory_order_relaxed);
  blk->used = 0;
  blk->next_free = nullptr;
  // The block's single reference on the partition stands in for one per op; block_free gives it
  // back. The buffer below is treated the same way but may be null.
  blk->rktp = ravlin_toppar_keep(rktp);
  blk->partition = rktp->rktp_partition;
  blk->rkt = rktp->rktp_rkt;
  blk->rkbuf = rkbuf ? ravlin_buf_keep(rkbuf) : nullptr;
  return blk;
}

// Hands out the next slot as a zeroed fetch op, or nullptr when the block is missing or full. The
// count is not touched: the op's share is already part of kMakerShare. It must be given up through
// ravlin_op_destroy, never with free.
ravlin_op_t* ravlin_op_block_take(ravlin_op_block_t* blk) {
  if (!blk || blk->used >= blk->cap) return nullptr;
  auto* rko = reinterpret_cast<ravlin_op_t*>(reinterpret_cast<char*>(blk) + kBlockHdrSize +
                                             static_cast<size_t>(blk->used++) * kFetchOpSize);
#if defined(__SSE2__)
  // Cleared with plain vector stores (the op is 16-byte aligned): the
  // string instruction a memset of this size becomes starts slowly.
  static_assert(kFetchOpSize % 16 == 0 && kBlockHdrSize % 16 == 0, "ops are 16-byte aligned");
  // Clearing is needed for each op since the slot may hold the remains of an earlier message from
  // a recycled block.
  const __m128i zero = _mm_setzero_si128();
  auto* v = reinterpret_cast<__m128i*>(rko);
  // An empty asm between the stores keeps the compiler from turning the
  // loop back into the string instruction.
  for (size_t i = 0; i < kFetchOpSize / 16; i++) {
    _mm_store_si128(v + i, zero);
    asm("" : : "r"(v + i));
  }
#else
  std::memset(static_cast<void*>(rko), 0, kFetchOpSize);
#endif
  rko->type = RAVLIN_OP_FETCH;
  // A set block pointer marks the op as borrowing: ravlin_op_destroy then leaves rktp and rkbuf
  // alone and releases the block instead.
  rko->block = blk;
  rko->rktp = blk->rktp;
  rko->payload<ravlin_op_fetch_s>()->rkbuf = blk->rkbuf;
  return rko;
}

bool ravlin_op_block_room(const ravlin_op_block_t* blk) { return blk && blk->used < blk->cap; }

// The maker's final call, after which it must not take further ops. Until then the block cannot be
// freed, even if every op taken so far is already destroyed, because the unspent share is far
// larger than any capacity.
void ravlin_op_block_done(ravlin_op_block_t* blk) {
  if (!blk) return;
  // Leaves one count for each op still alive. With 40 ops taken and 15 destroyed the count is 2^30
  // - 15; subtracting 2^30 - 40 leaves 25. If all 40 are gone the count equals the share and the
  // block is freed here; with no op taken the share is the whole 2^30, with the same result.
  int32_t share = kMakerShare - blk->used;
  if (blk->refcnt.fetch_sub(share, std::memory_order_acq_rel) == share) block_free(blk);
}

void ravlin_op_block_release(ravlin_op_block_t* blk) {
  // fetch_sub returns the value before the subtraction, so 1 means this was the last op and the
  // maker is done. Acquire-release ordering makes the other threads' last use of the block visible
  // before it is reused.
  if (blk->refcnt.fetch_sub(1, std::memory_order_acq_rel) == 1) block_free(blk);
}

// The flag makes ravlin_op_handle_std call cb on the thread that serves the queue. rk is stored
// because ravlin_op_destroy passes it to cb if the op dies without having been served.
ravlin_op_t* ravlin_op_new_cb(ravlin_t* rk, int32_t type, ravlin_op_cb_t* cb) {
  ravlin_op_t* rko = ravlin_op_new0(type | RAVLIN_OP_CB);
  rko->rk = rk;
  rko->op_cb = cb;
  return rko;
}

// Builds a separate reply op and leaves the original with its reply queue intact, whereas
// ravlin_op_reply turns the request itself into the reply. It is not enqueued here. The version is
// the one the requester put in its replyq, which lets it recognise outdated replies.
ravlin_op_t* ravlin_op_new_reply(ravlin_op_t* rko_orig, ravlin_resp_err_t err) {
  ravlin_op_t* rko = ravlin_op_new0(rko_orig->type | RAVLIN_OP_REPLY);
  rko->version = rko_orig->replyq.version;
  rko->err = err;
  if (rko_orig->rktp) rko->rktp = ravlin_toppar_keep(rko_orig->rktp);
  return rko;
}

// Text beyond 2047 characters is cut off. The op owns a copy of it, which ravlin_op_destroy frees.
int ravlin_q_op_err(ravlin_q_t* rkq, ravlin_resp_err_t err, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_ERR);
  rko->err = err;
  rko->payload<ravlin_op_err_s>()->errstr = kes_strdup(buf);
  // The op starts zeroed, and 0 is a valid partition and broker id; -1 says that none is
  // concerned. The values are repeated in the embedded message, the view an application gets.
  rko->payload<ravlin_op_err_s>()->partition = -1;
  rko->payload<ravlin_op_err_s>()->broker_id = -1;
  rko->payload<ravlin_op_err_s>()->rkm.rkm_rkmessage.partition = -1;
  rko->payload<ravlin_op_err_s>()->rkm.rkm_broker_id = -1;
  return ravlin_q_enq(rkq, rko);
}

int ravlin_consumer_err(ravlin_q_t* rkq, int32_t broker_id, ravlin_resp_err_t err, int32_t version,
                        const char* topic, ravlin_toppar_t* rktp, int64_t offset, const char* fmt,
                        ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_CONSUMER_ERR);
  rko->version = version;
  rko->err = err;
  rko->payload<ravlin_op_err_s>()->offset = offset;
  rko->payload<ravlin_op_err_s>()->errstr = kes_strdup(buf);
  rko->payload<ravlin_op_err_s>()->broker_id = broker_id;
  rko->payload<ravlin_op_err_s>()->partition = -1;
  rko->payload<ravlin_op_err_s>()->rkm.rkm_broker_id = broker_id;
  rko->payload<ravlin_op_err_s>()->rkm.rkm_rkmessage.partition = rktp ? rktp->rktp_partition : -1;
  // A partition takes precedence over a topic name: with rktp given, topic is ignored and the op
  // holds a reference on the partition. The name is copied only when there is no partition object,
  // and the partition number then stays -1.
  if (rktp) {
    rko->rktp = ravlin_toppar_keep(rktp);
    rko->payload<ravlin_op_err_s>()->partition = rktp->rktp_partition;
  } else if (topic) {
    rko->payload<ravlin_op_err_s>()->topic = kes_strdup(topic);
  }
  return ravlin_q_enq(rkq, rko);
}

// Returns a fetch op and, through rkmp, the message inside it, which lives exactly as long as the
// op. Key and value are stored as pointers, not copied; when they lie in rkbuf, the reference the
// op or its block holds keeps them valid.
ravlin_op_t* ravlin_op_new_fetch_msg(ravlin_msg_t** rkmp, ravlin_toppar_t* rktp, int32_t version,
                                     ravlin_buf_t* rkbuf, int64_t offset, int32_t leader_epoch,
                                     size_t key_len, const void* key, size_t val_len, const void* val,
                                     ravlin_op_block_t* blk) {
  // An op of a block shares the block's references on the partition and buffer.
  ravlin_op_t* rko = blk && blk->rktp == rktp && blk->rkbuf == rkbuf ? ravlin_op_block_take(blk) : nullptr;
  // Also taken when the block is full or was made for another partition or buffer. Such an op
  // stands alone: it has its own references and its block stays null, so ravlin_op_destroy
  // releases both.
  if (!rko) {
    rko = ravlin_op_new(RAVLIN_OP_FETCH);
    rko->rktp = ravlin_toppar_keep(rktp);
    if (rkbuf) rko->payload<ravlin_op_fetch_s>()->rkbuf = ravlin_buf_keep(rkbuf);
  }
  rko->version = version;
  auto* f = rko->payload<ravlin_op_fetch_s>();
  ravlin_msg_t* rkm = &f->rkm;
  rkm->rkm_rkmessage.partition = rktp->rktp_partition;
  rkm->rkm_rkmessage.offset = offset;
  rkm->rkm_rkmessage.key = const_cast<void*>(key);
  rkm->rkm_rkmessage.key_len = key_len;
  rkm->rkm_rkmessage.payload = const_cast<void*>(val);
  rkm->rkm_rkmessage.len = val_len;
  rkm->rkm_broker_id = -1;
  rkm->rkm_u.consumer.leader_epoch = leader_epoch;
  // -1 rather than the zeroed default, because a length of 0 would read as headers that are
  // present but empty.
  rkm->rkm_u.consumer.binhdrs.len = -1;
  rko->len = static_cast<int32_t>(val_len);
  *rkmp = rkm;
  return rko;
}

ravlin_op_t* ravlin_op_new_ctrl_msg(ravlin_toppar_t* rktp, int32_t version, ravlin_buf_t* rkbuf,
                                    int64_t offset, int32_t leader_epoch) {
  ravlin_msg_t* rkm;
  // No block is passed, so a control record is always an op with references of its own. Key and
  // value are empty; the flag set below is what tells it from an ordinary message.
  ravlin_op_t* rko = ravlin_op_new_fetch_msg(&rkm, rktp, version, rkbuf, offset, leader_epoch, 0, nullptr, 0,
                                             nullptr);
  rkm->rkm_flags |= RAVLIN_MSG_F_CONTROL;
  return rko;
}

// Consumes rko in either case: without a reply queue it is destroyed and 0 is returned, otherwise
// the same op travels back as the reply. The caller must not use it afterwards.
int ravlin_op_reply(ravlin_op_t* rko, ravlin_resp_err_t err) {
  if (!rko->replyq.q) {
    ravlin_op_destroy(rko);
    return 0;
  }
  // The reply queue is moved out of the op first. Left in place, it would be released a second
  // time when the requester destroys the reply.
  ravlin_replyq_t replyq = rko->replyq;
  rko->replyq = {};
  // A request with a callback is delivered as a callback op, which the serving thread runs; any
  // other is marked as a reply for the receiver to interpret.
  rko->type |= rko->op_cb ? RAVLIN_OP_CB : RAVLIN_OP_REPLY;
  rko->version = replyq.version;
  rko->err = err;
  int r = ravlin_q_enq(replyq.q, rko);
  // The op's reference on the queue is dropped only after the enqueue, which still needs the queue
  // alive.
  ravlin_q_destroy(replyq.q);
  return r;
}

// Like ravlin_op_reply, but with an error object, which is consumed in both branches: destroyed if
// nobody waits, otherwise handed to the reply. A null error means success and gives
// RAVLIN_RESP_ERR_NO_ERROR.
int ravlin_op_error_reply(ravlin_op_t* rko, ravlin_error_t* error) {
  if (!rko->replyq.q) {
    if (error) ravlin_error_destroy(error);
    ravlin_op_destroy(rko);
    return 0;
  }
  ravlin_replyq_t replyq = rko->replyq;
  rko->replyq = {};
  rko->type |= rko->op_cb ? RAVLIN_OP_CB : RAVLIN_OP_REPLY;
  rko->version = replyq.version;
  rko->err = error ? error->code : RAVLIN_RESP_ERR_NO_ERROR;
  // An error already attached to the request would leak when overwritten below.
  if (rko->error) ravlin_error_destroy(rko->error);
  rko->error = error;
  int r = ravlin_q_enq(replyq.q, rko);
  ravlin_q_destroy(replyq.q);
  return r;
}

// Sends rko and waits for its answer on recvq. nullptr means no receive queue was given, the
// destination did not accept the op, or no reply came in time; the op must not be used after the
// call in any of these cases.
ravlin_op_t* ravlin_op_req0(ravlin_q_t* destq, ravlin_q_t* recvq, ravlin_op_t* rko, int timeout_ms) {
  // The op carries its own reference on recvq, because the answer may come after the caller has
  // stopped waiting and let go of the queue.
  if (recvq) rko->replyq = {ravlin_q_keep(recvq), 0};
  if (!ravlin_q_enq(destq, rko) || !recvq) return nullptr;
  // Only positive times are converted to microseconds, 500 becoming 500000. 0 and negative values
  // keep their special meaning and pass unchanged. The cast comes before the multiplication, so
  // large timeouts do not overflow an int.
  int64_t timeout_us = timeout_ms > 0 ? static_cast<int64_t>(timeout_ms) * 1000 : timeout_ms;
  return ravlin_q_pop(recvq, timeout_us, 0);
}

ravlin_op_t* ravlin_op_req(ravlin_q_t* destq, ravlin_op_t* rko, int timeout_ms) {
  // A queue made for this one request, so the only thing that can arrive on it is the answer to
  // rko.
  ravlin_q_t* recvq = ravlin_q_new0(destq->rk, false, "ravlin_op_req");
  ravlin_op_t* reply = ravlin_op_req0(destq, recvq, rko, timeout_ms);
  // A reply that arrives after the wait gave up is answered by the disabled queue.
  ravlin_q_destroy_owner(recvq);
  return reply;
}

ravlin_op_t* ravlin_op_req2(ravlin_q_t* destq, int32_t type) {
  return ravlin_op_req(destq, ravlin_op_new(type), -1);
}

// Reduces a reply to its error code and consumes it. It accepts the nullptr of a failed
// ravlin_op_req directly and reports it as a timeout. The code is read first because the op is
// gone afterwards.
ravlin_resp_err_t ravlin_op_err_destroy(ravlin_op_t* rko) {
  if (!rko) return RAVLIN_RESP_ERR__TIMED_OUT;
  ravlin_resp_err_t err = rko->err;
  ravlin_op_destroy(rko);
  return err;
}

// The counterpart for replies with an error object. The caller becomes the owner of the result;
// nullptr means the reply carried none.
ravlin_error_t* ravlin_op_error_destroy(ravlin_op_t* rko) {
  if (!rko) return ravlin_error_new(RAVLIN_RESP_ERR__TIMED_OUT, "Operation timed out");
  ravlin_error_t* error = rko->error;
  // Detached so that ravlin_op_destroy does not free the object being returned.
  rko->error = nullptr;
  ravlin_op_destroy(rko);
  return error;
}

ravlin_op_res_t ravlin_op_call(ravlin_t* rk, ravlin_q_t* rkq, ravlin_op_t* rko) {
  if (!rko->op_cb) RAVLIN_CRASH(rk, "assert: rko->op_cb");
  ravlin_op_res_t res = rko->op_cb(rk, rkq, rko);
  // The callback itself asked to stop, so the op is left as it is, with its callback still set.
  if (res == RAVLIN_OP_RES_YIELD) return res;
  // Once run, the callback must not be called again by ravlin_op_destroy with
  // RAVLIN_RESP_ERR__DESTROY. After KEEP the op is in the callback's hands and may already be
  // gone, so it is not touched.
  if (res != RAVLIN_OP_RES_KEEP) rko->op_cb = nullptr;
  if (ravlin_yield_thread) {
    // The serving loop stops, and nobody else would release an operation that
    // its callback has handled.
    if (res == RAVLIN_OP_RES_HANDLED) ravlin_op_destroy(rko);
    return RAVLIN_OP_RES_YIELD;
  }
  return res;
}

ravlin_op_res_t ravlin_op_handle_std(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko,
                                     ravlin_q_cb_type_t cb_type) {
  // Checked before anything else: a forced return hands out even callback ops without running
  // them.
  if (cb_type == RAVLIN_Q_CB_FORCE_RETURN) return RAVLIN_OP_RES_PASS;
  // Fetched messages (control records among them) are prepared by the data path.
  if (rko->type == RAVLIN_OP_FETCH) return RAVLIN_OP_RES_PASS;
  // The reply flag is required, so a request that happens to carry the same error code is not
  // swallowed.
  bool destroyed_reply = (rko->type & RAVLIN_OP_REPLY) && rko->err == RAVLIN_RESP_ERR__DESTROY;
  // For event queues, callback ops are not run here but passed on. Received buffers are the
  // exception and are handled at once, since they are internal traffic rather than something an
  // application could use as an event.
  if (cb_type == RAVLIN_Q_CB_EVENT) {
    if (rko->type == RAVLIN_OP_RECV_BUF) {
      ravlin_buf_handle_op(rko, rko->err);
      return RAVLIN_OP_RES_HANDLED;
    }
    return destroyed_reply ? RAVLIN_OP_RES_HANDLED : RAVLIN_OP_RES_PASS;
  }
  // Comes before the type checks, so an op that has a callback is run by it whatever its type is.
  if (rko->type & RAVLIN_OP_CB) return ravlin_op_call(rk, rkq, rko);
  if (rko->type == RAVLIN_OP_RECV_BUF) {
    // The response callback runs here, on the thread serving the reply queue.
    ravlin_buf_handle_op(rko, rko->err);
    return RAVLIN_OP_RES_HANDLED;
  }
  // In this mode even a reply with DESTROY goes back to the caller, who is waiting for it and has
  // to see how it ended.
  if (cb_type == RAVLIN_Q_CB_RETURN) return RAVLIN_OP_RES_PASS;
  // Replies carrying DESTROY mean that the requester went away.
  return destroyed_reply ? RAVLIN_OP_RES_HANDLED : RAVLIN_OP_RES_PASS;
}

// Applies the standard handling first and offers to the callback only what that passes on.
// RAVLIN_OP_RES_PASS at the end means nobody took the op and the caller still owns it.
ravlin_op_res_t ravlin_op_handle(ravlin_t* rk, ravlin_q_t* rkq, ravlin_op_t* rko,
                                 ravlin_q_cb_type_t cb_type, void* opaque,
                                 ravlin_q_serve_cb_t* callback) {
  // A callback attached to the op overrides the one of the queue. It is cleared before use, so it
  // applies to one serving only, and a later queue the op is moved to uses its own.
  if (rko->serve_cb) {
    callback = rko->serve_cb;
    opaque = rko->serve_opaque;
    rko->serve_cb = nullptr;
    rko->serve_opaque = nullptr;
  }
  ravlin_op_res_t res = ravlin_op_handle_std(rk, rkq, rko, cb_type);
  // Only HANDLED from the standard handling leads to destruction here. When ravlin_op_call has
  // already destroyed an op for a yielding thread it reports YIELD, which returns below without
  // touching the op. The callback's result is returned as it is.
  if (res == RAVLIN_OP_RES_HANDLED) {
    ravlin_op_destroy(rko);
    return res;
  }
  if (res != RAVLIN_OP_RES_PASS) return res;
  if (callback) return callback(rk, rkq, rko, cb_type, opaque);
  return RAVLIN_OP_RES_PASS;
}

// Releases the op with all it owns, whichever way it was made. rko must not be null.
void ravlin_op_destroy(ravlin_op_t* rko) {
  if (rko->block && rko->type == RAVLIN_OP_FETCH) {
    // A fetched message of a block that holds nothing of its own (no parsed
    // headers, no error object): its block's share is all there is to give.
    const ravlin_msg_t* rkm = &rko->payload<ravlin_op_fetch_s>()->rkm;
    // Any other message flag, parsed headers, an error or a reply queue means there is something
    // to release individually, and the op takes the full path below. A plain control record has
    // only RAVLIN_MSG_F_CONTROL set, the mask leaves 0, and it ends here with one atomic
    // decrement.
    if (!rkm->rkm_headers && !rko->error && !rko->replyq.q &&
        !(rkm->rkm_flags & ~(RAVLIN_MSG_F_RKT_HELD | RAVLIN_MSG_F_CONTROL))) {
      ravlin_op_block_release(rko->block);
      return;
    }
  }
  // True only for callbacks that have not run, since ravlin_op_call clears op_cb afterwards. The
  // callback must cope with a null queue and the DESTROY error, and it cannot keep the op, whose
  // memory goes below.
  if ((rko->type & RAVLIN_OP_CB) && rko->op_cb) {
    // Let the callback release whatever it tracks for this operation.
    rko->err = RAVLIN_RESP_ERR__DESTROY;
    ravlin_op_res_t res = rko->op_cb(rko->rk, nullptr, rko);
    if (res == RAVLIN_OP_RES_YIELD || res == RAVLIN_OP_RES_KEEP)
      RAVLIN_CRASH(rko->rk, "assert: op callback kept or yielded a destroyed op");
  }
  // The flags are left out of the comparison, so a request and its reply share a case and their
  // payloads must be cleaned up alike.
  switch (RAVLIN_OP_TYPE(rko)) {
    case RAVLIN_OP_ERR:
    case RAVLIN_OP_CONSUMER_ERR:
      std::free(rko->payload<ravlin_op_err_s>()->errstr);
      std::free(rko->payload<ravlin_op_err_s>()->topic);
      // The message view handed to the application holds a topic reference.
      if (ravlin_topic_t* rkt = rko->payload<ravlin_op_err_s>()->rkm.rkm_rkmessage.rkt) ravlin_topic_destroy0(rkt);
      break;
    case RAVLIN_OP_STATS:
      std::free(rko->payload<ravlin_op_stats_s>()->json);
      break;
    case RAVLIN_OP_SUBSCRIBE:
    case RAVLIN_OP_ASSIGN:
    case RAVLIN_OP_GET_SUBSCRIPTION:
    case RAVLIN_OP_GET_ASSIGNMENT:
    case RAVLIN_OP_OFFSET_COMMIT:
    case RAVLIN_OP_OFFSET_FETCH:
    case RAVLIN_OP_REBALANCE:
    case RAVLIN_OP_CG_METADATA:
    case RAVLIN_OP_GET_REBALANCE_PROTOCOL:
      ravlin_op_cgrp_payload_destroy(rko);
      break;
    case RAVLIN_OP_NAME:
      std::free(rko->payload<ravlin_op_name_s>()->str);
      break;
    case RAVLIN_OP_LOG:
      std::free(rko->payload<ravlin_op_log_s>()->str);
      break;
    case RAVLIN_OP_THROTTLE:
      std::free(rko->payload<ravlin_op_throttle_s>()->nodename);
      break;
    case RAVLIN_OP_MOCK:
      std::free(rko->payload<ravlin_op_mock_s>()->name);
      std::free(rko->payload<ravlin_op_mock_s>()->str);
      // The strings go before the array that holds their pointers.
      for (size_t i = 0; i < rko->payload<ravlin_op_mock_s>()->str_cnt; i++) std::free(rko->payload<ravlin_op_mock_s>()->strs[i]);
      std::free(rko->payload<ravlin_op_mock_s>()->strs);
      break;
    case RAVLIN_OP_XMIT_BUF:
    case RAVLIN_OP_XMIT_RETRY:
    case RAVLIN_OP_RECV_BUF:
      // The request goes back to its owner with DESTROY.
      ravlin_buf_handle_op(rko, RAVLIN_RESP_ERR__DESTROY);
      break;
    case RAVLIN_OP_BROKER_MONITOR:
    case RAVLIN_OP_SET_TELEMETRY_BROKER:
      ravlin_op_broker_release(rko);
      break;
    case RAVLIN_OP_DR: {
      auto* dr = rko->payload<ravlin_op_dr_s>();
      ravlin_msgq_purge(rko->rk, &dr->msgq);
      // The second queue is looked at only when do_purge2 says that it is in use.
      if (dr->do_purge2) ravlin_msgq_purge(rko->rk, &dr->msgq2);
      if (dr->rkt) ravlin_topic_destroy0(dr->rkt);
      if (dr->presult) ravlin_Produce_result_destroy(dr->presult);
      break;
    }
    case RAVLIN_OP_FETCH: {
      auto* f = rko->payload<ravlin_op_fetch_s>();
      ravlin_msg_destroy(nullptr, &f->rkm);
      // An op from a block has borrowed the block's buffer reference, and dropping it here would
      // take it away from the other ops of the block.
      if (f->rkbuf && !rko->block) ravlin_buf_destroy(f->rkbuf);
      break;
    }
    case RAVLIN_OP_LEADERS: {
      auto* l = rko->payload<ravlin_op_leaders_s>();
      // Whoever handles a leaders op must have taken eonce out of it beforehand; it is not
      // released here.
      RAVLIN_ASSERT(nullptr, !l->eonce);
      if (l->partitions) ravlin_topic_partition_list_destroy(l->partitions);
      if (l->leaders) kes_list_destroy(l->leaders);
      if (l->replyq.q) ravlin_q_destroy(l->replyq.q);
      break;
    }
    case RAVLIN_OP_METADATA:
    case RAVLIN_OP_METADATA_UPDATE:
      if (rko->payload<ravlin_op_metadata_s>()->md)
        ravlin_metadata_destroy(rko->payload<ravlin_op_metadata_s>()->md);
      break;
    case RAVLIN_OP_CREATETOPICS:
    case RAVLIN_OP_DELETETOPICS:
    case RAVLIN_OP_CREATEPARTITIONS:
    case RAVLIN_OP_ALTERCONFIGS:
    case RAVLIN_OP_INCREMENTALALTERCONFIGS:
    case RAVLIN_OP_DESCRIBECONFIGS:
    case RAVLIN_OP_DELETERECORDS:
    case RAVLIN_OP_LISTCONSUMERGROUPS:
    case RAVLIN_OP_DESCRIBECONSUMERGROUPS:
    case RAVLIN_OP_DESCRIBECLUSTER:
    case RAVLIN_OP_DESCRIBETOPICS:
    case RAVLIN_OP_DELETEGROUPS:
    case RAVLIN_OP_DELETECONSUMERGROUPOFFSETS:
    case RAVLIN_OP_CREATEACLS:
    case RAVLIN_OP_DESCRIBEACLS:
    case RAVLIN_OP_DELETEACLS:
    case RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS:
    case RAVLIN_OP_LISTCONSUMERGROUPOFFSETS:
    case RAVLIN_OP_ADMIN_FANOUT:
    case RAVLIN_OP_ADMIN_RESULT:
    case RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS:
    case RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS:
    case RAVLIN_OP_LISTOFFSETS:
    case RAVLIN_OP_ELECTLEADERS:
      ravlin_admin_op_payload_destroy(rko);
      break;
    default:
      // Payloads of the other types belong to the subsystems that create them.
      break;
  }
  // The same borrowing rule as for the buffer: only a standalone op holds a partition reference of
  // its own.
  if (rko->rktp && !rko->block) ravlin_toppar_destroy(rko->rktp);
  if (rko->error) ravlin_error_destroy(rko->error);
  if (rko->replyq.q) ravlin_q_destroy(rko->replyq.q);
  // Has to come last, because the op lies inside the block and this may free or recycle the
  // memory. A standalone op is its own allocation and goes back with free instead.
  if (rko->block)
    ravlin_op_block_release(rko->block);
  else
    std::free(rko);
}

// Debug output: each line starts with prefix, the common header fields come first and
// type-specific details follow. It changes nothing in the op and takes no references, so the
// caller must own the op during the call.
void ravlin_op_print(FILE* fp, const char* prefix, ravlin_op_t* rko) {
  std::fprintf(fp, "%s((ravlin_op_t*)%p)\n%s Type: %s (0x%x), Version: %d\n", prefix,
               static_cast<void*>(rko), prefix, ravlin_op2str(rko->type),
               static_cast<unsigned>(rko->type), rko->version);
  if (rko->err) std::fprintf(fp, "%s Error: %s\n", prefix, ravlin_err2str(rko->err));
  if (rko->replyq.q)
    std::fprintf(fp, "%s Replyq %p v%d (%s)\n", prefix, static_cast<void*>(rko->replyq.q),
                 rko->replyq.version, "");
  if (rko->rktp)
    std::fprintf(fp, "%s ((ravlin_toppar_t*)%p) %s [%d] v%d\n", prefix,
                 static_cast<void*>(rko->rktp), ravlin_toppar_topic_name(rko->rktp), rko->rktp->rktp_partition,
                 ravlin_toppar_version(rko->rktp));
  switch (RAVLIN_OP_TYPE(rko)) {
    case RAVLIN_OP_FETCH:
      std::fprintf(fp, "%s Offset: %ld\n", prefix,
                   static_cast<long>(rko->payload<ravlin_op_fetch_s>()->rkm.rkm_rkmessage.offset));
      break;
    case RAVLIN_OP_DR: {
      auto* dr = rko->payload<ravlin_op_dr_s>();
      std::fprintf(fp, "%s %d messages on %s\n", prefix, ravlin_msgq_len(&dr->msgq),
                   dr->rkt ? dr->rkt->rkt_topic->str : "(n/a)");
      break;
    }
    case RAVLIN_OP_OFFSET_COMMIT: {
      auto* c = rko->payload<ravlin_op_cgrp_s>();
      std::fprintf(fp, "%s Callback: %p (opaque %p)\n", prefix, reinterpret_cast<void*>(c->commit_cb), c->opaque);
      std::fprintf(fp, "%s %d partitions\n", prefix, c->partitions ? c->partitions->cnt : 0);
      break;
    }
    case RAVLIN_OP_CONSUMER_ERR:
      std::fprintf(fp, "%s Offset: %ld\n", prefix, static_cast<long>(rko->payload<ravlin_op_err_s>()->offset));
      // Consumer errors use the same payload as general ones, so they print the offset and then
      // the reason too.
      [[fallthrough]];
    case RAVLIN_OP_ERR:
      std::fprintf(fp, "%s Reason: %s\n", prefix, rko->payload<ravlin_op_err_s>()->errstr);
      break;
    case RAVLIN_OP_LOG:
      std::fprintf(fp, "%s Log: %%%d %s: %s\n", prefix, rko->payload<ravlin_op_log_s>()->level, rko->payload<ravlin_op_log_s>()->fac,
                   rko->payload<ravlin_op_log_s>()->str);
      break;
    default:
      break;
  }
}

void ravlin_log_enq(ravlin_q_t* rkq, int level, const char* fac, const char* str, int ctx) {
  ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_LOG);
  rko->prio = RAVLIN_PRIO_MEDIUM;
  rko->payload<ravlin_op_log_s>()->level = level;
  // The facility goes into a fixed array inside the payload and is cut to fit.
  std::snprintf(rko->payload<ravlin_op_log_s>()->fac, sizeof rko->payload<ravlin_op_log_s>()->fac, "%s", fac);
  // Copied because ravlin_log0 formats the line in a buffer on its stack, which is gone when the
  // application's thread serves the op.
  rko->payload<ravlin_op_log_s>()->str = kes_strdup(str);
  rko->payload<ravlin_op_log_s>()->ctx = ctx;
  ravlin_q_enq(rkq, rko);
}

void ravlin_op_throttle_time(ravlin_broker_t *rkb, ravlin_q_t *rkq, int throttle_time) {
  ravlin_t *rk = rkb->rk;
  // The averages are kept whether or not the application has a throttle callback, so this must
  // stay ahead of the early return. Zero times are left out of them.
  if (throttle_time > 0) {
    kes_avg_add(&rkb->avg_throttle, throttle_time);
    kes_avg_add(&rkb->telemetry.throttle, throttle_time);
  }
  if (!rk->conf.throttle_cb) return;
  // A zero time is reported only to end a throttled period.
  if (throttle_time == 0 && rk->throttle_last.load() == 0) return;
  rk->throttle_last.store(throttle_time);
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_THROTTLE);
  rko->prio = RAVLIN_PRIO_HIGH;
  rko->payload<ravlin_op_throttle_s>()->throttle_time = throttle_time;
  rko->payload<ravlin_op_throttle_s>()->nodeid = ravlin_broker_id(rkb);
  // A copy, because the op may be served after the broker's name has changed; ravlin_op_destroy
  // frees it.
  rko->payload<ravlin_op_throttle_s>()->nodename = kes_strdup(ravlin_broker_name(rkb));
  ravlin_q_enq(rkq, rko);
}

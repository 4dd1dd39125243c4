#pragma once

// A single-writer, multi-reader ring of length-prefixed messages in a shared-memory file,
// one file per endpoint ("/dev/shm/" + name). Nothing on the data path locks: readers and
// the writer coordinate through 64-bit atomics in the file's header, a compare-and-swap
// claims a reader slot, and per-slot "valid" flags tell a reader that the writer overwrote
// the data under its read position. Readers sleep; the writer wakes each reader thread with
// a thread-directed SIGUSR2 after every message, so the process must not use SIGUSR2 for
// anything else (every msgq_new_queue installs a do-nothing handler for it).
//
// The file is shared with every local process and is therefore treated as outside input:
// a damaged header or frame never crashes a reader or writer; it is reported once per handle
// and the handle resynchronises at the newest position. A file truncated under a live
// mapping does not end the process with SIGBUS either: the handle notices, reports it once,
// restores the file's length, maps it again and carries on (a publisher takes the queue
// over again, a reader re-subscribes). Threads named in the header are signalled only once
// they are proven to belong to a process that maps this very queue (see doc/bus-threats.md).
//
// A msgq_queue_t handle is not thread-safe: each thread needs its own handle (or outside
// serialisation). The byte layout is described in doc/msgq.md.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace msgq {
// Reader slots per queue.
constexpr size_t NUM_READERS = 10;
// Frames start at multiples of 8 bytes.
constexpr uint64_t ALIGN(uint64_t n) {
  return (n + 7) & ~uint64_t{7};
}
}  // namespace msgq

// The shared header at file offset 0, followed by the data area. Every field is only ever
// accessed as a sequentially consistent 64-bit atomic.
struct msgq_header_t {
  uint64_t num_readers;                       // claimed reader slots (0-10)
  uint64_t write_pointer;                     // packed position of the next write
  uint64_t write_uid;                         // identity of the current publisher
  uint64_t read_pointers[msgq::NUM_READERS];  // packed read position per slot
  uint64_t read_valids[msgq::NUM_READERS];    // 1 while the slot's position points at intact data
  uint64_t read_uids[msgq::NUM_READERS];      // identity of the slot's reader; 0 when cleared
};
static_assert(sizeof(msgq_header_t) == 264, "queue header is 264 bytes");
static_assert(offsetof(msgq_header_t, write_pointer) == 8, "");
static_assert(offsetof(msgq_header_t, write_uid) == 16, "");
static_assert(offsetof(msgq_header_t, read_pointers) == 24, "");
static_assert(offsetof(msgq_header_t, read_valids) == 104, "");
static_assert(offsetof(msgq_header_t, read_uids) == 184, "");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "header words must be lock-free atomics");

// What a handle last learnt about the thread behind an identity in the header (a reader's
// slot, or the writer): process-local, never stored in the file.
struct msgq_peer_t {
  uint64_t uid = 0;         // the identity this describes; 0: nothing learnt yet
  int32_t tgid = 0;         // process of the thread
  uint64_t start_time = 0;  // the thread's start time, to tell a reused thread id
  uint64_t checked_ns = 0;  // steady clock of the last check
  int state = 0;            // msgq peer state (msgq.cc)
};

// Process-local handle of one opened queue.
struct msgq_queue_t {
  std::atomic<uint64_t>* num_readers;
  std::atomic<uint64_t>* write_pointer;
  std::atomic<uint64_t>* write_uid;
  std::atomic<uint64_t>* read_pointers[msgq::NUM_READERS];
  std::atomic<uint64_t>* read_valids[msgq::NUM_READERS];
  std::atomic<uint64_t>* read_uids[msgq::NUM_READERS];
  char* mmap_p;   // start of the mapping; null when not mapped
  char* data;     // mmap_p + 264
  size_t size;    // S, the data area's length
  int reader_id;  // claimed slot; -1 until subscribed
  uint64_t read_uid_local;
  uint64_t write_uid_local;
  bool read_conflate;
  std::string endpoint;
  bool corruption_reported;  // a damaged frame or header was reported already

  // Which file is mapped (threads are signalled only in processes that map it).
  dev_t file_dev;
  ino_t file_ino;
  int guard;                 // entry of the SIGBUS guard table covering the mapping; -1: none
  bool subscribed;           // msgq_init_subscriber ran (the handle may still wait for a slot)
  bool slots_full_reported;  // "all reader slots are taken" was reported for this wait
  uint64_t slot_retry_ns;    // steady clock of the last attempt to claim a slot
  uint64_t superseded_by;    // write_uid of the publisher that took over, reported once
  uint64_t last_read;        // packed position this reader has read up to (where it resumes after an eviction)
  bool broken_reported;      // the queue could not be restored after damage, reported once
  msgq_peer_t readers_seen[msgq::NUM_READERS];
  msgq_peer_t writer_seen;
};

struct msgq_msg_t {
  size_t size;
  char* data;  // owned, allocated with new[]
};

struct msgq_pollitem_t {
  msgq_queue_t* q;
  int revents;  // non-zero when msgq_poll found a message ready
};

// Opens (creating if absent, mode 0664) and maps "/dev/shm/<path>" with a data area of
// `size` bytes (below 0xFFFFFFFF). 0, or -1 when the file cannot be opened, sized or mapped.
// A symbolic link at the path is never followed, and anything but a regular file of at most
// the queue's length is refused (a shorter one, e.g. one being created, is grown).
// `q` must be zero-initialised or closed.
int msgq_new_queue(msgq_queue_t* q, const char* path, size_t size);
// Unmaps the file. A subscriber's slot is given back: its uid is cleared (when it is still
// this handle's) and it is marked invalid, so the writer never signals a thread that has left
// and a newcomer may take the slot. A publisher clears write_uid (when it is still its own),
// so that a publisher it had superseded resumes at once. The file stays.
void msgq_close_queue(msgq_queue_t* q);
// Takes over as the queue's only writer; every earlier writer fails from its next send on.
// The write position is kept and attached readers keep their slots and read positions, so a
// reader that attached before this publisher's first message receives it.
void msgq_init_publisher(msgq_queue_t* q);
// Claims a reader slot positioned at the newest message: a new reader sees only what is
// published after it attached. When all ten slots are held by live readers, nobody is
// evicted: the handle reports it once and tries again (at most every 100 ms) at its next
// receive or readiness test, taking the first slot that is given back or whose reader died.
void msgq_init_subscriber(msgq_queue_t* q);
// Payload size, or -1: errno EADDRINUSE while another live publisher holds the queue (it is
// reported once per takeover; once that publisher is gone this one takes the queue back by
// itself), EIO while a damaged queue file cannot be restored. A message whose frame does not
// fit three times into the data area is a programming error.
int msgq_msg_send(msgq_msg_t* msg, msgq_queue_t* q);
// Payload size, 0 when nothing new (msg->size is then 0), or -1 when the bytes cannot be
// allocated (the read position is not advanced). On success msg->data is the caller's.
int msgq_msg_recv(msgq_msg_t* msg, msgq_queue_t* q);
// 1 when a message is waiting, else 0. Re-subscribes an evicted reader (one whose slot someone
// else took): it reads on from where it was while the ring still holds what came since, and
// otherwise starts at the newest message and says what it lost.
int msgq_msg_ready(msgq_queue_t* q);
// Waits up to `timeout` ms (-1: without limit) for any item to be ready; returns the count.
int msgq_poll(msgq_pollitem_t* items, size_t nitems, int timeout);
// Marks the reader valid and moves it to the current write position (the backlog is lost).
void msgq_reset_reader(msgq_queue_t* q);
// False when some valid reader has not read everything, or when there is no reader.
bool msgq_all_readers_updated(msgq_queue_t* q);
// Spins until some reader attached.
void msgq_wait_for_subscriber(msgq_queue_t* q);

int msgq_msg_init_size(msgq_msg_t* msg, size_t size);
int msgq_msg_init_data(msgq_msg_t* msg, char* data, size_t size);
int msgq_msg_close(msgq_msg_t* msg);

// Where the queue's notices (eviction, takeover, damage) are printed: standard output unless
// the process chooses another stream (a tool whose standard output is data, say).
void msgq_set_notice_stream(FILE* stream);
FILE* msgq_notice_stream();

// Identity of the calling thread: its kernel thread id in the low 32 bits, a random value
// from /dev/urandom in the high 32 bits.
uint64_t msgq_get_uid();

#include "tessel/messaging/msgq.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "common/check.h"

using msgq::ALIGN;
using msgq::NUM_READERS;

namespace {

constexpr size_t HEADER_SIZE = sizeof(msgq_header_t);
constexpr uint64_t MS = 1000000;
// How often a handle re-checks that a thread it signals is still the one it identified, and
// how often a reader without a slot tries again to claim one.
constexpr uint64_t RECHECK_NS = 1000 * MS;
constexpr uint64_t SLOT_RETRY_NS = 100 * MS;

std::atomic<FILE*> notice_stream{nullptr};

// One line of the queue's diagnostics, on the stream the process chose.
__attribute__((format(printf, 1, 2))) void notice(const char* format, ...) {
  FILE* out = msgq_notice_stream();
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fflush(out);
}

void sigusr2_handler(int) {}

uint64_t nanos(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}
uint64_t steady_nanos() {
  return nanos(CLOCK_MONOTONIC);
}
// The same clock at tick resolution (a few ms), cheaper to read: enough for the once-a-second
// checks on the send path.
uint64_t coarse_nanos() {
  return nanos(CLOCK_MONOTONIC_COARSE);
}

// Packed positions: cycle in the high 32 bits, byte offset in the low 32.
uint64_t pack(uint32_t hi, uint32_t lo) {
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
void unpack(uint64_t packed, uint32_t& hi, uint32_t& lo) {
  hi = static_cast<uint32_t>(packed >> 32);
  lo = static_cast<uint32_t>(packed);
}

int32_t uid_tid(uint64_t uid) {
  return static_cast<int32_t>(static_cast<uint32_t>(uid));
}

// The calling thread's id, asked of the kernel once per thread (and again in a forked child,
// whose thread has an id of its own).
thread_local int32_t cached_tid = 0;
int32_t own_tid() {
  if (cached_tid == 0) cached_tid = static_cast<int32_t>(syscall(SYS_gettid));
  return cached_tid;
}

// ---- surviving a truncated file ----
//
// Truncating a shared file takes its pages away from every mapping: the next access beyond
// the new end raises SIGBUS. The handler below covers the ranges of the queue mappings of this
// process: it puts private zero pages in place of the whole mapping (so the access that
// faulted, and any that follow, complete harmlessly), and flags the entry. Every queue
// operation tests the flag (a process-local load) and, when it is set, discards what it read,
// restores the file and maps it again. A fault outside every queue mapping goes on to the
// handler that was there before, or ends the process as it would have without this one.

struct Guard {
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> length{0};
  std::atomic<int> damaged{0};
};
constexpr int MAX_GUARDS = 1024;
Guard guards[MAX_GUARDS];
struct sigaction previous_sigbus;

void sigbus_handler(int sig, siginfo_t* info, void* context) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Guard& g : guards) {
    const uintptr_t begin = g.begin.load();
    const size_t length = g.length.load();
    if (begin == 0 || addr < begin || addr - begin >= length) continue;
    // The raw system call: async-signal-safe, and nothing in between sees the range unmapped.
    syscall(SYS_mmap, begin, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    g.damaged.store(1);
    return;
  }
  if (previous_sigbus.sa_flags & SA_SIGINFO) {
    if (previous_sigbus.sa_sigaction != nullptr) {
      previous_sigbus.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous_sigbus.sa_handler != SIG_DFL && previous_sigbus.sa_handler != SIG_IGN) {
    previous_sigbus.sa_handler(sig);
    return;
  }
  // Not ours: the fault happens again with the default action, which ends the process.
  signal(SIGBUS, SIG_DFL);
}

void install_signal_handlers() {
  // SA_RESTART: the wake-up must cut a reader's sleep short (sleeps are never restarted), but
  // it must not make unrelated reads and writes of the process fail with EINTR.
  struct sigaction act = {};
  act.sa_handler = sigusr2_handler;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  sigaction(SIGUSR2, &act, nullptr);

  static std::once_flag sigbus_once;
  std::call_once(sigbus_once, [] {
    pthread_atfork(nullptr, nullptr, [] { cached_tid = 0; });
    struct sigaction bus = {};
    bus.sa_sigaction = sigbus_handler;
    bus.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, &previous_sigbus);
  });
}

int guard_add(char* p, size_t length) {
  for (int i = 0; i < MAX_GUARDS; i++) {
    uintptr_t expected = 0;
    if (guards[i].begin.load() != 0) continue;
    guards[i].damaged.store(0);
    guards[i].length.store(0);
    if (!guards[i].begin.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(p))) continue;
    guards[i].length.store(length);
    return i;
  }
  return -1;  // more queues than entries: this one is unguarded
}

void guard_remove(int i) {
  if (i < 0) return;
  guards[i].length.store(0);
  guards[i].begin.store(0);
}

bool damaged(const msgq_queue_t* q) {
  return q->guard >= 0 && guards[q->guard].damaged.load(std::memory_order_relaxed) != 0;
}

// ---- the file ----

// Opens, checks, sizes and maps the file; fills the mapping part of the handle. `report`:
// say why it failed.
int map_queue(msgq_queue_t* q, const char* path, size_t size, bool report) {
  const std::string full_path = std::string("/dev/shm/") + path;
  // O_NOFOLLOW: a link planted at the path must neither create nor truncate a file elsewhere.
  int fd = open(full_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
  if (fd < 0) {
    if (report) notice("Warning, could not open: %s\n", full_path.c_str());
    return -1;
  }
  const off_t length = static_cast<off_t>(size + HEADER_SIZE);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > length) {
    if (report)
      notice("Warning, %s is not a queue file of %lld bytes\n", full_path.c_str(), static_cast<long long>(length));
    close(fd);
    return -1;
  }
  // A new file is zero-filled; one that is shorter (being created by another process, or
  // truncated) is grown; the contents of one of the right length stay.
  if (st.st_size < length && ftruncate(fd, length) < 0) {
    close(fd);
    return -1;
  }
  void* mem = mmap(nullptr, size + HEADER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mem == MAP_FAILED) return -1;

  char* p = static_cast<char*>(mem);
  auto word = [p](size_t offset) { return reinterpret_cast<std::atomic<uint64_t>*>(p + offset); };
  q->mmap_p = p;
  q->num_readers = word(offsetof(msgq_header_t, num_readers));
  q->write_pointer = word(offsetof(msgq_header_t, write_pointer));
  q->write_uid = word(offsetof(msgq_header_t, write_uid));
  for (size_t i = 0; i < NUM_READERS; i++) {
    q->read_pointers[i] = word(offsetof(msgq_header_t, read_pointers) + 8 * i);
    q->read_valids[i] = word(offsetof(msgq_header_t, read_valids) + 8 * i);
    q->read_uids[i] = word(offsetof(msgq_header_t, read_uids) + 8 * i);
  }
  q->data = p + HEADER_SIZE;
  q->size = size;
  q->file_dev = st.st_dev;
  q->file_ino = st.st_ino;
  q->guard = guard_add(p, size + HEADER_SIZE);
  return 0;
}

void unmap_queue(msgq_queue_t* q) {
  guard_remove(q->guard);
  q->guard = -1;
  munmap(q->mmap_p, q->size + HEADER_SIZE);
  q->mmap_p = nullptr;
}

void claim_slot(msgq_queue_t* q, const uint64_t* last);
void release_slot(msgq_queue_t* q, size_t i, uint64_t uid);

// The file was truncated under the mapping (the guard caught the fault): restore its length,
// map it again and take up the handle's role again. False when that failed; the handle then
// keeps its private pages (so nothing it touches is out of bounds) and tries again next time.
bool recover(msgq_queue_t* q) {
  if (!damaged(q)) return true;
  if (!q->broken_reported) {
    notice("Warning, %s: the queue file was truncated; restoring it\n", q->endpoint.c_str());
  }
  char* old = q->mmap_p;
  const int old_guard = q->guard;
  msgq_queue_t fresh = {};
  if (map_queue(&fresh, q->endpoint.c_str(), q->size, !q->broken_reported) != 0) {
    if (!q->broken_reported) notice("Warning, %s: the queue file cannot be restored\n", q->endpoint.c_str());
    q->broken_reported = true;
    return false;
  }
  guard_remove(old_guard);
  munmap(old, q->size + HEADER_SIZE);
  q->broken_reported = false;
  q->mmap_p = fresh.mmap_p;
  q->num_readers = fresh.num_readers;
  q->write_pointer = fresh.write_pointer;
  q->write_uid = fresh.write_uid;
  for (size_t i = 0; i < NUM_READERS; i++) {
    q->read_pointers[i] = fresh.read_pointers[i];
    q->read_valids[i] = fresh.read_valids[i];
    q->read_uids[i] = fresh.read_uids[i];
  }
  q->data = fresh.data;
  q->file_dev = fresh.file_dev;
  q->file_ino = fresh.file_ino;
  q->guard = fresh.guard;
  for (msgq_peer_t& p : q->readers_seen) p = msgq_peer_t{};
  q->writer_seen = msgq_peer_t{};
  // A write position the truncation left beyond the data (a file cut to its header keeps
  // it) is handled by the damage checks of send and receive. A header that survived may
  // still name this handle: its reader slot is given back before a new one is claimed, and
  // a publisher takes the queue over again unless another one holds it (which is left to
  // the takeover rule of the next send).
  if (q->write_uid_local != 0) {
    const uint64_t writer = q->write_uid->load();
    if (writer == 0 || writer == q->write_uid_local) msgq_init_publisher(q);
  }
  if (q->subscribed) {
    if (q->reader_id >= 0) release_slot(q, static_cast<size_t>(q->reader_id), q->read_uid_local);
    q->reader_id = -1;
    q->slot_retry_ns = 0;
    claim_slot(q, nullptr);
  }
  return true;
}

// ---- who is behind an identity ----
//
// The header is writable by every local process, so a thread id found in it proves nothing.
// A thread is taken for a participant of this queue only when /proc shows that it exists and
// that its process maps this very file (device and inode). It is signalled with tgkill, which
// reaches it only inside that process, and its start time is checked again every second, so
// that a thread id the system hands out anew after the participant died is not taken for it.

enum PeerState { PEER_UNKNOWN = 0, PEER_LIVE, PEER_GONE, PEER_UNPROVEN };

// Reads a small /proc file into `buf`; false when it cannot be read.
bool read_small(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return true;
}

// The start time (clock ticks after boot) of thread `tid` of process `tgid`; 0 when it is gone.
uint64_t thread_start_time(int32_t tgid, int32_t tid) {
  char path[64], buf[1024];
  snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", tgid, tid);
  if (!read_small(path, buf, sizeof(buf))) return 0;
  // "pid (comm) state ..." where comm may hold anything: fields count from the last ')'.
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  int field = 2;
  for (; *p && field < 22; p++) {
    if (*p == ' ') field++;
  }
  return strtoull(p, nullptr, 10);
}

// Whether process `tgid` maps the file (dev, ino). -1 when its map cannot be read (another
// user's process, say), else 1 or 0 (a zombie, whose map is empty, maps nothing).
int maps_file(int32_t tgid, dev_t dev, ino_t ino) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/maps", tgid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[512];
  int found = 0;
  while (!found && fgets(line, sizeof(line), f) != nullptr) {
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    // address perms offset dev inode [path]
    if (sscanf(line, "%*s %*s %*s %x:%x %llu", &maj, &min, &inode) == 3) {
      found = inode == static_cast<unsigned long long>(ino) && makedev(maj, min) == dev;
    }
    // A line longer than the buffer continues in the next read: skip to its end.
    while (strchr(line, '\n') == nullptr && fgets(line, sizeof(line), f) != nullptr) {
    }
  }
  fclose(f);
  return found;
}

// Identifies the thread behind `uid` from scratch.
void identify(const msgq_queue_t* q, uint64_t uid, msgq_peer_t& peer) {
  peer = msgq_peer_t{};
  peer.uid = uid;
  peer.checked_ns = coarse_nanos();
  peer.state = PEER_GONE;
  const int32_t tid = uid_tid(uid);
  if (tid <= 0) return;
  char path[64], buf[2048];
  snprintf(path, sizeof(path), "/proc/%d/status", tid);
  if (!read_small(path, buf, sizeof(buf))) return;
  const char* t = strstr(buf, "\nTgid:");
  if (t == nullptr) return;
  peer.tgid = static_cast<int32_t>(strtol(t + 6, nullptr, 10));
  peer.start_time = thread_start_time(peer.tgid, tid);
  if (peer.tgid <= 0 || peer.start_time == 0) return;
  const int maps = maps_file(peer.tgid, q->file_dev, q->file_ino);
  peer.state = maps == 1 ? PEER_LIVE : maps == 0 ? PEER_GONE : PEER_UNPROVEN;
}

// What is known of the thread behind `uid` (`now` on the coarse clock), brought up to date: identified when the
// identity is new to this cache entry, its start time checked again when the last check is older than a second.
PeerState peer_state(const msgq_queue_t* q, uint64_t uid, msgq_peer_t& peer, uint64_t now) {
  if (uid == 0) return PEER_GONE;
  if (peer.uid != uid) {
    identify(q, uid, peer);
  } else if (peer.state == PEER_LIVE && now - peer.checked_ns > RECHECK_NS) {
    peer.checked_ns = now;
    if (thread_start_time(peer.tgid, uid_tid(uid)) != peer.start_time) peer.state = PEER_GONE;
  }
  return static_cast<PeerState>(peer.state);
}

// Gives back slot i when it still holds `uid`: a departed or forged reader.
void release_slot(msgq_queue_t* q, size_t i, uint64_t uid) {
  if (q->read_uids[i]->compare_exchange_strong(uid, 0)) *q->read_valids[i] = 0;
}

// Wakes the live reader of slot i. A thread that is gone, or not a reader of this queue, is
// never signalled and its slot is given back; one that cannot be checked (another user's) is
// left alone.
// Signals the thread behind `uid`, the reader of slot i, if it is a live reader of this
// queue. False when it is gone, or no reader of this queue; one that cannot be checked
// (another user's) is left alone.
bool signal_reader(msgq_queue_t* q, size_t i, uint64_t uid, uint64_t now) {
  const int32_t tid = uid_tid(uid);
  if (uid == 0) return false;
  if (tid == own_tid()) return true;  // this thread is busy sending, not asleep
  msgq_peer_t& peer = q->readers_seen[i];
  const PeerState state = peer_state(q, uid, peer, now);
  if (state != PEER_LIVE) return state != PEER_GONE;
  if (syscall(SYS_tgkill, peer.tgid, tid, SIGUSR2) != 0 && errno == ESRCH) {
    peer.state = PEER_GONE;
    return false;
  }
  return true;
}

// Wakes the live reader of slot i. A slot whose thread is gone, or is no reader of this
// queue, is given back, and never signalled.
void wake_reader(msgq_queue_t* q, size_t i, uint64_t now) {
  const uint64_t uid = q->read_uids[i]->load();
  if (uid != 0 && !signal_reader(q, i, uid, now)) release_slot(q, i, uid);
}

// ---- the reader's slot ----

// Tries to claim a slot: a never-claimed one first, else one that was given back or whose
// reader is gone. Nobody live is evicted. True when the handle has a slot.
bool try_claim(msgq_queue_t* q, uint64_t uid) {
  while (true) {
    uint64_t n = q->num_readers->load();
    if (n >= NUM_READERS) break;  // full, or a damaged count: look for a free slot instead
    if (!q->num_readers->compare_exchange_strong(n, n + 1)) continue;
    q->reader_id = static_cast<int>(n);
    *q->read_valids[n] = 0;
    *q->read_pointers[n] = 0;
    *q->read_uids[n] = uid;
    return true;
  }
  const uint64_t now = coarse_nanos();
  for (size_t i = 0; i < NUM_READERS; i++) {
    uint64_t old = q->read_uids[i]->load();
    if (old != 0 && peer_state(q, old, q->readers_seen[i], now) != PEER_GONE) continue;
    if (!q->read_uids[i]->compare_exchange_strong(old, uid)) continue;
    q->reader_id = static_cast<int>(i);
    *q->read_valids[i] = 0;
    *q->read_pointers[i] = 0;
    return true;
  }
  return false;
}

// Moves this reader's slot to `position`, and remembers it: the header is shared, and after an
// eviction the slot's read pointer may be someone else's.
void move_reader(msgq_queue_t* q, uint64_t position) {
  *q->read_pointers[q->reader_id] = position;
  q->last_read = position;
}

// Whether every frame from `from` up to `to` (packed positions) is still in the ring, and
// stays there while the writer writes one more frame of at most `ahead` bytes at `to`.
bool ring_holds(const msgq_queue_t* q, uint64_t from, uint64_t to, uint64_t ahead) {
  uint32_t from_cycle, from_offset, to_cycle, to_offset;
  unpack(from, from_cycle, from_offset);
  unpack(to, to_cycle, to_offset);
  if (from_cycle == to_cycle && from_offset <= to_offset) {
    // That frame either stays in this cycle, behind `from`, or wraps and is written at the
    // start of the next one, which holds `from` only when `from` lies near the start.
    return to_offset + ahead < q->size || from_offset >= ahead;
  }
  if (to_cycle == from_cycle + 1 && to_offset <= from_offset) return to_offset + ahead <= from_offset;
  return false;  // overwritten (or a position that makes no sense)
}

// Counts the frames from `from` up to `to` when they are still in the ring, walking their tags
// within the data area. False when the walk does not arrive at `to`.
bool count_frames(const msgq_queue_t* q, uint64_t from, uint64_t to, uint64_t* count, uint64_t* bytes) {
  *count = *bytes = 0;
  if (!ring_holds(q, from, to, 0)) return false;
  uint32_t cycle, offset, to_cycle, to_offset;
  unpack(from, cycle, offset);
  unpack(to, to_cycle, to_offset);
  for (uint64_t steps = 0; steps <= q->size / 8; steps++) {
    if (cycle == to_cycle && offset == to_offset) return true;
    if (offset % 8 != 0 || static_cast<uint64_t>(offset) + 8 > q->size) return false;
    const int64_t size = reinterpret_cast<const std::atomic<int64_t>*>(q->data + offset)->load();
    if (size == -1) {
      cycle++;
      offset = 0;
      continue;
    }
    if (size <= 0 || static_cast<uint64_t>(offset) + 8 + static_cast<uint64_t>(size) > q->size) return false;
    (*count)++;
    *bytes += static_cast<uint64_t>(size);
    offset = static_cast<uint32_t>(ALIGN(offset + 8 + static_cast<uint64_t>(size)));
  }
  return false;
}

// Takes up reading again at `last` in the slot just claimed, when the ring still holds what
// was published since; otherwise starts at the newest position and says what is lost.
void resume_reader(msgq_queue_t* q, uint64_t last) {
  move_reader(q, last);
  *q->read_valids[q->reader_id] = 1;
  // The writer sees the slot from its next send on and keeps its frames intact from then on;
  // the one send that may have begun before (at most a third of the ring, and a wrap marker)
  // must not reach `last` either.
  const uint64_t newest = q->write_pointer->load();
  if (ring_holds(q, last, newest, q->size / 3 + 8)) return;
  uint64_t count = 0, bytes = 0;
  const bool counted = count_frames(q, last, newest, &count, &bytes);
  msgq_reset_reader(q);
  if (counted) {
    if (count > 0) {
      notice("%s: Reader was evicted, reconnecting; %" PRIu64 " unread messages (%" PRIu64 " bytes) lost\n",
             q->endpoint.c_str(), count, bytes);
    }
  } else {
    notice(
        "%s: Reader was evicted, reconnecting; the messages published since its last read were overwritten and "
        "are lost\n",
        q->endpoint.c_str());
  }
}

// Claims a slot for this handle. `last`: the position an evicted reader had read up to, where
// it takes up reading again if it can; null for a new reader, which starts at the newest.
void claim_slot(msgq_queue_t* q, const uint64_t* last) {
  q->read_uid_local = msgq_get_uid();
  q->slot_retry_ns = steady_nanos();
  if (try_claim(q, q->read_uid_local)) {
    if (q->slots_full_reported) notice("%s: reader slot free again, reading\n", q->endpoint.c_str());
    q->slots_full_reported = false;
    if (last != nullptr) {
      resume_reader(q, *last);
    } else {
      msgq_reset_reader(q);
    }
    return;
  }
  q->reader_id = -1;
  if (last != nullptr) {
    notice("%s: Reader was evicted, reconnecting; no slot is free, so what is published until one frees is lost\n",
           q->endpoint.c_str());
  }
  if (!q->slots_full_reported) {
    notice("Warning, %s: all %zu reader slots are held by live readers; waiting for one to free\n", q->endpoint.c_str(),
           NUM_READERS);
    q->slots_full_reported = true;
  }
}

// Steps 1-3 of a receive: restores a damaged mapping, re-subscribes an evicted reader, resets
// an overwritten one. False when the handle has no slot (yet).
bool check_reader_slot(msgq_queue_t* q) {
  CHECK(q->subscribed);
  // A second round when the file turned out truncated while the slot was being checked.
  for (int round = 0; round < 2; round++) {
    if (!recover(q)) return false;
    if (q->reader_id < 0) {
      if (steady_nanos() - q->slot_retry_ns < SLOT_RETRY_NS) return false;
      claim_slot(q, nullptr);
      if (q->reader_id < 0) return false;
    }
    if (q->read_uids[q->reader_id]->load() != q->read_uid_local) {
      // Someone took the slot (a writer of the header that evicts readers, or a publisher that
      // took this reader for gone): claim one again and read on from where this reader was.
      if (damaged(q)) continue;
      const uint64_t last = q->last_read;
      claim_slot(q, &last);
      if (q->reader_id < 0) return false;
    }
    if (!*q->read_valids[q->reader_id]) msgq_reset_reader(q);
    if (!damaged(q)) return true;
  }
  return false;
}

// Slots the header claims, bounded by the slot count: the header is shared with every local
// process and may hold any value.
uint64_t claimed_readers(const msgq_queue_t* q) {
  const uint64_t n = q->num_readers->load();
  return n < NUM_READERS ? n : NUM_READERS;
}

// A frame may start at `offset` only when it is aligned and leaves room for a size tag.
bool frame_offset_ok(const msgq_queue_t* q, uint32_t offset) {
  return offset % 8 == 0 && static_cast<uint64_t>(offset) + 8 <= q->size;
}

// Reports a damaged queue, once per handle: it is shared memory any local process may write.
void report_corruption(msgq_queue_t* q, const char* what, int64_t value, uint32_t offset) {
  if (q->corruption_reported) return;
  q->corruption_reported = true;
  notice("Warning, %s: damaged queue, %s %lld at offset %u; skipping to the newest message\n", q->endpoint.c_str(),
         what, static_cast<long long>(value), offset);
}

// ---- the writer ----

// Whether this publisher may write. Another publisher that took over holds the queue while
// it lives (reported once per takeover); once it is gone (or was never a live publisher of
// this queue: a stray write of write_uid), this one takes the queue back.
bool still_writer(msgq_queue_t* q) {
  const uint64_t current = q->write_uid->load();
  // A truncated file reads as zeros: the send goes on, to be repeated once the file is back.
  if (current == q->write_uid_local || damaged(q)) return true;
  const PeerState state = peer_state(q, current, q->writer_seen, coarse_nanos());
  if (state == PEER_GONE) {
    notice("%s: the publisher that took over is gone; publishing again\n", q->endpoint.c_str());
    q->superseded_by = 0;
    msgq_init_publisher(q);
    return true;
  }
  if (q->superseded_by != current) {
    notice("Killing old publisher: %s\n", q->endpoint.c_str());
    q->superseded_by = current;
  }
  return false;
}

int send_frame(msgq_msg_t* msg, msgq_queue_t* q) {
  if (!still_writer(q)) {
    errno = EADDRINUSE;
    return -1;
  }

  const uint64_t num_readers = claimed_readers(q);
  uint32_t write_cycles, write_pointer;
  unpack(q->write_pointer->load(), write_cycles, write_pointer);
  if (!frame_offset_ok(q, write_pointer)) {
    // Someone wrote a position outside the data area into the header: start a new cycle
    // rather than writing out of bounds. Readers of the damaged cycle resynchronise.
    report_corruption(q, "write position", write_pointer, write_pointer);
    for (uint64_t i = 0; i < num_readers; i++) *q->read_valids[i] = 0;
    write_cycles++;
    write_pointer = 0;
    *q->write_pointer = pack(write_cycles, write_pointer);
  }

  const uint64_t total_msg_size = ALIGN(msg->size + 8);
  const int64_t remaining_space =
      static_cast<int64_t>(q->size) - static_cast<int64_t>(write_pointer) - static_cast<int64_t>(total_msg_size) - 8;
  if (remaining_space <= 0) {
    // The next frame does not fit before the end, keeping 8 bytes for this marker: wrap.
    *reinterpret_cast<int64_t*>(q->data + write_pointer) = -1;
    for (uint64_t i = 0; i < num_readers; i++) {
      uint32_t read_cycles, read_pointer;
      unpack(q->read_pointers[i]->load(), read_cycles, read_pointer);
      if (read_pointer > write_pointer && read_cycles != write_cycles) *q->read_valids[i] = 0;
    }
    write_cycles++;
    write_pointer = 0;
    *q->write_pointer = pack(write_cycles, write_pointer);
  }

  // Invalidate readers whose unread frame this one is about to overwrite.
  const uint32_t end = static_cast<uint32_t>(ALIGN(write_pointer + 8 + msg->size));
  for (uint64_t i = 0; i < num_readers; i++) {
    uint32_t read_cycles, read_pointer;
    unpack(q->read_pointers[i]->load(), read_cycles, read_pointer);
    if (read_pointer >= write_pointer && read_pointer < end && read_cycles != write_cycles) {
      *q->read_valids[i] = 0;
    }
  }

  reinterpret_cast<std::atomic<int64_t>*>(q->data + write_pointer)->store(static_cast<int64_t>(msg->size));
  memcpy(q->data + write_pointer + 8, msg->data, msg->size);
  std::atomic_thread_fence(std::memory_order_seq_cst);

  *q->write_pointer = pack(write_cycles, end);

  // Wake every live reader: one that tested readiness just before this frame may be about to
  // sleep, and a reader with unread frames may be asleep too (it may have missed the signal of
  // an earlier frame between its test and its sleep).
  const uint64_t now = num_readers > 0 ? coarse_nanos() : 0;
  for (uint64_t i = 0; i < num_readers; i++) wake_reader(q, i, now);
  return static_cast<int>(msg->size);
}

}  // namespace

void msgq_set_notice_stream(FILE* stream) {
  notice_stream.store(stream);
}

FILE* msgq_notice_stream() {
  FILE* out = notice_stream.load();
  return out != nullptr ? out : stdout;
}

uint64_t msgq_get_uid() {
  uint32_t random = 0;
  bool have_random = false;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    have_random = read(fd, &random, sizeof(random)) == static_cast<ssize_t>(sizeof(random));
    close(fd);
  }
  if (!have_random) {
    // No random device (e.g. out of descriptors): the kernel's generator serves the same purpose.
    if (getrandom(&random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
      random = static_cast<uint32_t>(time(nullptr) ^ (getpid() << 16));
    }
  }
  const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return pack(random, tid);
}

int msgq_msg_init_size(msgq_msg_t* msg, size_t size) {
  msg->size = size;
  // An empty message holds no array (msgq_msg_close frees only non-empty ones).
  if (size == 0) {
    msg->data = nullptr;
    return 0;
  }
  msg->data = new (std::nothrow) char[size];
  return msg->data == nullptr ? -1 : 0;
}

int msgq_msg_init_data(msgq_msg_t* msg, char* data, size_t size) {
  int r = msgq_msg_init_size(msg, size);
  if (r == 0) memcpy(msg->data, data, size);
  return r;
}

int msgq_msg_close(msgq_msg_t* msg) {
  if (msg->size > 0) delete[] msg->data;
  msg->size = 0;
  return 0;
}

int msgq_new_queue(msgq_queue_t* q, const char* path, size_t size) {
  CHECK(size < 0xFFFFFFFF);
  install_signal_handlers();
  q->guard = -1;
  if (map_queue(q, path, size, true) != 0) return -1;
  q->reader_id = -1;
  q->read_uid_local = 0;
  q->write_uid_local = 0;
  q->endpoint = path;
  q->read_conflate = false;
  q->corruption_reported = false;
  q->subscribed = false;
  q->slots_full_reported = false;
  q->slot_retry_ns = 0;
  q->superseded_by = 0;
  q->last_read = 0;
  q->broken_reported = false;
  for (msgq_peer_t& p : q->readers_seen) p = msgq_peer_t{};
  q->writer_seen = msgq_peer_t{};
  return 0;
}

void msgq_close_queue(msgq_queue_t* q) {
  if (q->mmap_p == nullptr) return;
  if (!damaged(q)) {
    if (q->reader_id >= 0) release_slot(q, static_cast<size_t>(q->reader_id), q->read_uid_local);
    if (q->write_uid_local != 0) {
      uint64_t mine = q->write_uid_local;
      q->write_uid->compare_exchange_strong(mine, 0);
    }
  }
  q->reader_id = -1;
  q->subscribed = false;
  unmap_queue(q);
}

void msgq_init_publisher(msgq_queue_t* q) {
  // Readers keep their slots and positions: one that attached before this publisher's first
  // message receives it (the write position stays where the previous publisher left it).
  // Slots of readers that are gone are given back by the sends, which check every reader.
  const uint64_t uid = msgq_get_uid();
  *q->write_uid = uid;
  q->write_uid_local = uid;
  if (damaged(q)) recover(q);
}

void msgq_init_subscriber(msgq_queue_t* q) {
  CHECK(q != NULL);
  CHECK(q->num_readers != NULL);
  q->subscribed = true;
  claim_slot(q, nullptr);
  if (damaged(q)) recover(q);
}

int msgq_msg_send(msgq_msg_t* msg, msgq_queue_t* q) {
  const uint64_t total_msg_size = ALIGN(msg->size + 8);
  CHECK(3 * total_msg_size <= q->size);
  if (!recover(q)) {
    errno = EIO;
    return -1;
  }
  int r = send_frame(msg, q);
  if (damaged(q)) {
    // Truncated while writing: the frame went to private pages. Once more on the restored file.
    if (!recover(q)) {
      errno = EIO;
      return -1;
    }
    r = send_frame(msg, q);
    if (damaged(q)) {
      errno = EIO;
      return -1;
    }
  }
  return r;
}

int msgq_msg_ready(msgq_queue_t* q) {
  if (!check_reader_slot(q)) return 0;
  const int id = q->reader_id;
  const uint32_t read_pointer = static_cast<uint32_t>(q->read_pointers[id]->load());
  const uint32_t write_pointer = static_cast<uint32_t>(q->write_pointer->load());
  if (damaged(q)) return 0;  // what was read came from the private pages
  return read_pointer != write_pointer ? 1 : 0;
}

int msgq_msg_recv(msgq_msg_t* msg, msgq_queue_t* q) {
  CHECK(q->reader_id >= 0 || q->subscribed);  // "id >= 0": receiving needs msgq_init_subscriber
  while (true) {
    msg->size = 0;
    if (!check_reader_slot(q)) return 0;
    const int id = q->reader_id;

    uint32_t read_cycles, read_pointer, write_cycles, write_pointer;
    unpack(q->read_pointers[id]->load(), read_cycles, read_pointer);
    unpack(q->write_pointer->load(), write_cycles, write_pointer);

    if (read_pointer == write_pointer) return 0;
    if (!frame_offset_ok(q, read_pointer)) {
      report_corruption(q, "read position", read_pointer, read_pointer);
      msgq_reset_reader(q);
      return 0;
    }

    const int64_t size = reinterpret_cast<std::atomic<int64_t>*>(q->data + read_pointer)->load();

    if (!*q->read_valids[id] || damaged(q)) {
      if (!damaged(q)) msgq_reset_reader(q);
      continue;
    }

    if (size == -1) {
      move_reader(q, pack(read_cycles + 1, 0));
      continue;
    }

    // A size tag is valid only if its frame lies inside the data area. Anything else means
    // another process damaged the queue: this reader resynchronises at the newest message.
    if (size <= 0 || static_cast<uint64_t>(size) >= q->size ||
        static_cast<uint64_t>(read_pointer) + 8 + static_cast<uint64_t>(size) > q->size) {
      report_corruption(q, "frame size", size, read_pointer);
      msgq_reset_reader(q);
      return 0;
    }

    const uint32_t next = static_cast<uint32_t>(ALIGN(read_pointer + 8 + static_cast<uint64_t>(size)));

    if (q->read_conflate && next != write_pointer) {
      move_reader(q, pack(read_cycles, next));
      continue;
    }

    msg->size = static_cast<size_t>(size);
    msg->data = new (std::nothrow) char[msg->size];
    if (msg->data == nullptr) {
      msg->size = 0;
      return -1;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    memcpy(msg->data, q->data + read_pointer + 8, msg->size);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    move_reader(q, pack(read_cycles, next));

    if (*q->read_valids[id] && !damaged(q)) return static_cast<int>(msg->size);

    // The writer overwrote the frame while it was being copied, or the file was truncated.
    msgq_msg_close(msg);
    if (!damaged(q)) msgq_reset_reader(q);
  }
}

int msgq_poll(msgq_pollitem_t* items, size_t nitems, int timeout) {
  auto count_ready = [&] {
    int n = 0;
    for (size_t i = 0; i < nitems; i++) {
      if (items[i].revents == 0 && msgq_msg_ready(items[i].q)) items[i].revents = 1;
      if (items[i].revents) n++;
    }
    return n;
  };
  for (size_t i = 0; i < nitems; i++) items[i].revents = 0;
  int num = count_ready();
  if (num > 0 || timeout == 0) return num;

  const int t = timeout == -1 ? 100 : timeout;
  struct timespec ts;
  ts.tv_sec = t / 1000;
  ts.tv_nsec = (t % 1000) * 1000 * 1000;

  // A publisher's SIGUSR2 must not slip in between the readiness test and the sleep (it
  // would be lost and the sleep would run its full length): hold it back while testing, and
  // let the sleep itself take it. The sleep takes it as a waited-for signal, not through the
  // handler: no signal frame to build and return from on the way to the message. Any other
  // signal with a handler (SIGINT or SIGTERM in a blocking receive) ends the sleep as well.
  sigset_t wakeup, previous;
  sigemptyset(&wakeup);
  sigaddset(&wakeup, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &wakeup, &previous);
  num = count_ready();
  while (num == 0) {
    const uint64_t start = steady_nanos();
    const int taken = sigtimedwait(&wakeup, nullptr, &ts);
    const bool interrupted = taken == SIGUSR2 || (taken < 0 && errno == EINTR);
    if (interrupted) {
      // Sleep only the time still remaining on the next round.
      const uint64_t left = ts.tv_sec * 1000000000ull + ts.tv_nsec;
      const uint64_t slept = steady_nanos() - start;
      const uint64_t rest = slept < left ? left - slept : 0;
      ts.tv_sec = static_cast<time_t>(rest / 1000000000ull);
      ts.tv_nsec = static_cast<long>(rest % 1000000000ull);
    }
    num = count_ready();
    if (timeout != -1 && !interrupted) break;
    if (!interrupted) {
      // Waiting without limit: every full round is a whole interval again, so that a few
      // unrelated signals cannot shrink it to nothing and turn the wait into a spin.
      ts.tv_sec = t / 1000;
      ts.tv_nsec = (t % 1000) * 1000 * 1000;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return num;
}

void msgq_reset_reader(msgq_queue_t* q) {
  const int id = q->reader_id;
  if (id < 0) return;
  *q->read_valids[id] = 1;
  move_reader(q, q->write_pointer->load());
}

bool msgq_all_readers_updated(msgq_queue_t* q) {
  if (!recover(q)) return false;
  const uint64_t num_readers = claimed_readers(q);
  const uint64_t write_pointer = q->write_pointer->load();
  for (uint64_t i = 0; i < num_readers; i++) {
    if (*q->read_valids[i] && q->read_pointers[i]->load() != write_pointer) return false;
  }
  return num_readers > 0 && !damaged(q);
}

void msgq_wait_for_subscriber(msgq_queue_t* q) {
  while (q->num_readers->load() == 0 && !damaged(q)) {
  }
  recover(q);
}

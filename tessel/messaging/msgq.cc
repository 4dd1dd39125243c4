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
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "common/check.h"

namespace {

constexpr size_t HEADER_SIZE = sizeof(msgq_header_t);

void sigusr2_handler(int) {}

uint64_t steady_nanos() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Packed positions: cycle in the high 32 bits, byte offset in the low 32.
uint64_t pack(uint32_t hi, uint32_t lo) {
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
void unpack(uint64_t packed, uint32_t& hi, uint32_t& lo) {
  hi = static_cast<uint32_t>(packed >> 32);
  lo = static_cast<uint32_t>(packed);
}

// Wakes the reader thread whose id is in the low 32 bits of `uid`. A cleared slot (uid 0)
// addresses nobody.
void thread_signal(uint64_t uid) {
  const int32_t tid = static_cast<int32_t>(static_cast<uint32_t>(uid));
  if (tid > 0) syscall(SYS_tkill, tid, SIGUSR2);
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
  printf("Warning, %s: damaged queue, %s %lld at offset %u; skipping to the newest message\n", q->endpoint.c_str(),
         what, static_cast<long long>(value), offset);
  fflush(stdout);
}

// Steps 1-3 of a receive: re-subscribes an evicted reader and resets an overwritten one.
void check_reader_slot(msgq_queue_t* q) {
  int id = q->reader_id;
  CHECK(id >= 0);
  if (q->read_uids[id]->load() != q->read_uid_local) {
    printf("%s: Reader was evicted, reconnecting\n", q->endpoint.c_str());
    fflush(stdout);
    msgq_init_subscriber(q);
    id = q->reader_id;
  }
  if (!*q->read_valids[id]) msgq_reset_reader(q);
}

}  // namespace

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

  // SA_RESTART: the wake-up must cut a reader's sleep short (sleeps are never restarted), but
  // it must not make unrelated reads and writes of the process fail with EINTR.
  struct sigaction act = {};
  act.sa_handler = sigusr2_handler;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  sigaction(SIGUSR2, &act, nullptr);

  const std::string full_path = std::string("/dev/shm/") + path;
  int fd = open(full_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    printf("Warning, could not open: %s\n", full_path.c_str());
    fflush(stdout);
    return -1;
  }
  if (ftruncate(fd, static_cast<off_t>(size + HEADER_SIZE)) < 0) {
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
  q->reader_id = -1;
  q->read_uid_local = 0;
  q->write_uid_local = 0;
  q->endpoint = path;
  q->read_conflate = false;
  q->corruption_reported = false;
  return 0;
}

void msgq_close_queue(msgq_queue_t* q) {
  if (q->mmap_p == nullptr) return;
  if (q->reader_id >= 0) {
    // A departed reader keeps its slot (slots are reclaimed only by eviction), but its
    // thread id must not be signalled any more: that id may soon belong to another thread.
    uint64_t mine = q->read_uid_local;
    if (q->read_uids[q->reader_id]->compare_exchange_strong(mine, 0)) *q->read_valids[q->reader_id] = 0;
    q->reader_id = -1;
  }
  munmap(q->mmap_p, q->size + HEADER_SIZE);
  q->mmap_p = nullptr;
}

void msgq_init_publisher(msgq_queue_t* q) {
  const uint64_t uid = msgq_get_uid();
  *q->write_uid = uid;
  *q->num_readers = 0;
  for (size_t i = 0; i < NUM_READERS; i++) {
    *q->read_valids[i] = 0;
    *q->read_uids[i] = 0;
  }
  q->write_uid_local = uid;
}

void msgq_init_subscriber(msgq_queue_t* q) {
  CHECK(q != NULL);
  CHECK(q->num_readers != NULL);

  const uint64_t uid = msgq_get_uid();
  uint64_t n;
  while (true) {
    n = q->num_readers->load();
    if (n + 1 > NUM_READERS) {
      printf("Warning, evicting all subscribers!\n");
      fflush(stdout);
      *q->num_readers = 0;
      for (size_t i = 0; i < NUM_READERS; i++) {
        *q->read_valids[i] = 0;
        thread_signal(q->read_uids[i]->exchange(0));
      }
      continue;
    }
    if (q->num_readers->compare_exchange_strong(n, n + 1)) break;
  }

  q->reader_id = static_cast<int>(n);
  q->read_uid_local = uid;
  *q->read_valids[n] = 0;
  *q->read_pointers[n] = 0;
  *q->read_uids[n] = uid;
  msgq_reset_reader(q);
}

int msgq_msg_send(msgq_msg_t* msg, msgq_queue_t* q) {
  if (q->write_uid_local != q->write_uid->load()) {
    printf("Killing old publisher: %s\n", q->endpoint.c_str());
    fflush(stdout);
    errno = EADDRINUSE;
    return -1;
  }

  const uint64_t total_msg_size = ALIGN(msg->size + 8);
  CHECK(3 * total_msg_size <= q->size);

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

  // Where a reader stands that has read everything so far.
  const uint32_t caught_up = write_pointer;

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
  const uint32_t end = ALIGN(write_pointer + 8 + static_cast<uint32_t>(msg->size));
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

  // Wake the readers that had read everything before this frame: only they can be asleep.
  // A reader with unread frames never sleeps (it tests readiness first) and was signalled
  // when those frames were written. This also means a reader that went away without closing
  // is signalled at most once more, instead of after every message.
  for (uint64_t i = 0; i < num_readers; i++) {
    if (static_cast<uint32_t>(q->read_pointers[i]->load()) == caught_up) thread_signal(q->read_uids[i]->load());
  }
  return static_cast<int>(msg->size);
}

int msgq_msg_ready(msgq_queue_t* q) {
  check_reader_slot(q);
  const int id = q->reader_id;
  const uint32_t read_pointer = static_cast<uint32_t>(q->read_pointers[id]->load());
  const uint32_t write_pointer = static_cast<uint32_t>(q->write_pointer->load());
  return read_pointer != write_pointer ? 1 : 0;
}

int msgq_msg_recv(msgq_msg_t* msg, msgq_queue_t* q) {
  while (true) {
    check_reader_slot(q);
    const int id = q->reader_id;

    uint32_t read_cycles, read_pointer, write_cycles, write_pointer;
    unpack(q->read_pointers[id]->load(), read_cycles, read_pointer);
    unpack(q->write_pointer->load(), write_cycles, write_pointer);

    if (read_pointer == write_pointer) {
      msg->size = 0;
      return 0;
    }
    if (!frame_offset_ok(q, read_pointer)) {
      report_corruption(q, "read position", read_pointer, read_pointer);
      msgq_reset_reader(q);
      msg->size = 0;
      return 0;
    }

    const int64_t size = reinterpret_cast<std::atomic<int64_t>*>(q->data + read_pointer)->load();

    if (!*q->read_valids[id]) {
      msgq_reset_reader(q);
      continue;
    }

    if (size == -1) {
      *q->read_pointers[id] = pack(read_cycles + 1, 0);
      continue;
    }

    // A size tag is valid only if its frame lies inside the data area. Anything else means
    // another process damaged the queue: this reader resynchronises at the newest message.
    if (size <= 0 || static_cast<uint64_t>(size) >= q->size ||
        static_cast<uint64_t>(read_pointer) + 8 + static_cast<uint64_t>(size) > q->size) {
      report_corruption(q, "frame size", size, read_pointer);
      msgq_reset_reader(q);
      msg->size = 0;
      return 0;
    }

    const uint32_t next = ALIGN(read_pointer + 8 + static_cast<uint32_t>(size));

    if (q->read_conflate && next != write_pointer) {
      *q->read_pointers[id] = pack(read_cycles, next);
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

    *q->read_pointers[id] = pack(read_cycles, next);

    if (*q->read_valids[id]) return static_cast<int>(msg->size);

    // The writer overwrote the frame while it was being copied.
    msgq_msg_close(msg);
    msgq_reset_reader(q);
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
  // let the sleep itself take it.
  sigset_t wakeup, unblocked;
  sigemptyset(&wakeup);
  sigaddset(&wakeup, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &wakeup, &unblocked);
  num = count_ready();
  while (num == 0) {
    const uint64_t start = steady_nanos();
    const bool interrupted = ppoll(nullptr, 0, &ts, &unblocked) < 0 && errno == EINTR;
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
  pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
  return num;
}

void msgq_reset_reader(msgq_queue_t* q) {
  const int id = q->reader_id;
  *q->read_valids[id] = 1;
  *q->read_pointers[id] = q->write_pointer->load();
}

bool msgq_all_readers_updated(msgq_queue_t* q) {
  const uint64_t num_readers = claimed_readers(q);
  const uint64_t write_pointer = q->write_pointer->load();
  for (uint64_t i = 0; i < num_readers; i++) {
    if (*q->read_valids[i] && q->read_pointers[i]->load() != write_pointer) return false;
  }
  return num_readers > 0;
}

void msgq_wait_for_subscriber(msgq_queue_t* q) {
  while (q->num_readers->load() == 0) {
  }
}

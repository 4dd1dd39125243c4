// The GPU's OpenCL driver on a host: command queues, the launches they write as packets and
// submit to the kgsl device, the commands they forward to PoCL once those have run, and events.

#include <cstring>

#include "opencl_driver.h"

namespace adreno_cl {

// Puts two back ends behind each OpenCL queue: a ring of packets that the kgsl device runs, and a
// PoCL queue for whatever the device does not take. Kernel launches, and copies and fills between
// suitable objects, are appended to the ring and submitted in batches; other commands first drain
// the ring and are then forwarded. Order between the two rests on `pocl_dirty`: it is set only
// when no packet is waiting, so any packet still unsubmitted came after the PoCL work, and submit
// finishes PoCL first. Event handles are PoCL's own, so a launch, copy or fill that asks for an
// event is run to completion before its event is made. The ring offsets and flags of a queue are
// used under its `mu`, while the driver's `mu` guards the set of queues.
constexpr size_t kRingSize = size_t{1} << 20;
constexpr size_t kSubmitBytes = size_t{64} << 10;  // a longer batch is submitted at once

// Submits the packets written since the last submission. Caller holds q->mu.
cl_int submit(Queue* q) {
  // With no new packet this returns before looking at pocl_dirty, so a caller that wants PoCL
  // flushed or finished must check the flag itself afterwards.
  if (q->write == q->pending) return CL_SUCCESS;
  if (q->pocl_dirty) {
    D()->clFinish(q->pocl);  // what the program enqueued before the launches happens first
    q->pocl_dirty = false;
  }
  kgsl_command_object co = {};
  co.offset = q->pending;
  // The ring is named to the device by the same address the CPU writes through, so a packet needs
  // no translation or second copy.
  co.gpuaddr = reinterpret_cast<uint64_t>(q->ring + q->pending);
  co.size = q->write - q->pending;
  co.id = q->ring_id;
  kgsl_gpu_command cmd = {};
  cmd.cmdlist = reinterpret_cast<uint64_t>(&co);
  cmd.cmdsize = sizeof(co);
  cmd.numcmds = 1;
  cmd.context_id = q->kgsl_context;
  // The range is marked as handed over before the request is made, so a failed request is reported
  // once and its packets are not sent again by a later submit.
  q->pending = q->write;
  if (kgsl_request(IOCTL_KGSL_GPU_COMMAND, &cmd) != 0) return CL_OUT_OF_RESOURCES;
  q->submitted = cmd.timestamp;
  // These three belong together: `submitted` means something only once any_submitted is true, and
  // clearing `waited` makes the next wait_retired ask the device again.
  q->any_submitted = true;
  q->waited = false;
  return CL_SUCCESS;
}

// Waits until every submission of the queue has retired. Caller holds q->mu.
cl_int wait_retired(Queue* q) {
  // Repeated drains cost no request: `waited` stays true until another submission succeeds, and a
  // queue that has submitted nothing has no timestamp to wait for.
  if (q->waited || !q->any_submitted) return CL_SUCCESS;
  // Only the newest timestamp is named. Timestamps of one context retire in order, so it covers
  // the earlier submissions too.
  kgsl_device_waittimestamp_ctxtid w = {q->kgsl_context, q->submitted, 0xFFFFFFFFu};
  if (kgsl_request(IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w) != 0) return CL_OUT_OF_RESOURCES;
  q->waited = true;
  return CL_SUCCESS;
}

// Before a command goes to PoCL: everything launched before it has run. Caller holds q->mu.
cl_int drain(Queue* q) {
  cl_int err = submit(q);
  // The wait goes ahead even when submit failed, because earlier batches may still be running. The
  // submit error is the one reported if both fail.
  cl_int werr = wait_retired(q);
  return err != CL_SUCCESS ? err : werr;
}

// Lists the live queues with one reference added to each, which the caller must give back through
// release_queue. Working on the returned list, not under the driver's lock, lets callers wait for
// the GPU without blocking the driver, and lets them call release_queue, which takes that same
// lock.
std::vector<Queue*> retained_queues() {
  Driver* drv = driver();
  std::lock_guard<std::mutex> lk(drv->mu);
  std::vector<Queue*> qs;
  for (Queue* q : drv->queues) {
    // A queue whose count reached 0 is being destroyed (it leaves the set under this lock).
    uint32_t refs = q->h.refs.load();
    // A plain increment could raise a count from 0 to 1 and hand out a queue that is about to be
    // deleted. A failed exchange reloads `refs`, so the loop tests for zero again on each turn.
    while (refs != 0 && !q->h.refs.compare_exchange_weak(refs, refs + 1)) {
    }
    if (refs != 0) qs.push_back(q);
  }
  return qs;
}

void release_queue(Queue* q);

// Submits every queue's pending launches (before a kernel or object they name goes away); with
// `idle`, also waits for everything to finish (before memory they use goes away).
void flush_all(bool idle) {
  for (Queue* q : retained_queues()) {
    {
      std::lock_guard<std::mutex> lk(q->mu);
      if (idle) {
        drain(q);
        // drain finishes PoCL only when packets were waiting. If the last command was a forwarded
        // write, the ring is empty and the flag is still set, so PoCL has to be finished here
        // before memory may go away.
        if (q->pocl_dirty) D()->clFinish(q->pocl);
        q->pocl_dirty = false;
      } else {
        submit(q);
      }
    }
    // Called after the lock's scope has ended: this may be the last reference, and release_queue
    // then locks q->mu itself and deletes the queue that holds it.
    release_queue(q);
  }
}

// Writes one launch packet into the queue's command buffer. Caller holds q->mu and k->mu.
cl_int check_wait_list(cl_uint n, const cl_event* events);
cl_int completed_event(Queue* q, cl_event* event);

// Room for a packet of `length` bytes at q->write. Caller holds q->mu.
cl_int reserve(Queue* q, size_t length) {
  // A packet is written in one piece, so one longer than the whole ring could not fit even after a
  // wrap.
  if (length > q->ring_size) return CL_OUT_OF_RESOURCES;
  // With a ring of 1048576 bytes and write at 1048000, a packet of 1000 bytes would end at
  // 1049000, so the queue drains and the packet starts at 0. The tail of the ring is left unused.
  if (q->write + length > q->ring_size) {
    // The ring wraps once the device has read everything in it.
    if (cl_int err = drain(q)) return err;
    // Both offsets move together. drain has just made them equal, so nothing unsubmitted is lost
    // and `pending` never passes `write`.
    q->write = q->pending = 0;
  }
  return CL_SUCCESS;
}

// The packet just written at q->write is in. Caller holds q->mu.
cl_int commit(Queue* q, size_t length) {
  q->write += length;
  // The limit is 65536 bytes since the last submission. With packets of 1000 bytes, 65 of them
  // (65000) stay in the ring and the 66th (66000) sends the batch, so the device gets work before
  // the program flushes.
  if (q->write - q->pending >= kSubmitBytes) return submit(q);
  return CL_SUCCESS;
}

// Lays out a fixed kgsl_emu_run_kernel record followed, for each argument, by a kgsl_emu_arg
// record and its payload. Argument values are copied into the ring, so the program may set new
// ones for its next launch while this one still waits. The arguments must have passed
// check_launch, and both locks must be held since then.
cl_int write_launch(Queue* q, Kernel* k, cl_uint dim, const size_t* offset, const size_t* global, const size_t* local) {
  size_t length = sizeof(kgsl_emu_run_kernel);
  // The size is added up first because the packet is built in place. This sum and the steps of
  // `pos` below must use the same terms, or the length in the header would not match what was
  // written.
  for (const KernelArg& a : k->args) length += sizeof(kgsl_emu_arg) + payload_size(a);
  if (cl_int err = reserve(q, length)) return err;
  kgsl_emu_run_kernel run = {};
  run.header = {KGSL_EMU_OP_RUN_KERNEL, static_cast<uint32_t>(length)};
  run.kernel = k->emu_id;
  run.work_dim = dim;
  run.num_args = static_cast<uint32_t>(k->args.size());
  for (cl_uint i = 0; i < dim; i++) {
    // Dimensions past `dim` stay zero from the initializer. A missing offset means zero, and a
    // missing local size is passed on as 0, which check_launch refuses as an explicit size, so the
    // two cannot be confused.
    run.global_offset[i] = offset ? offset[i] : 0;
    run.global_size[i] = global[i];
    run.local_size[i] = local ? local[i] : 0;
  }
  uint8_t* p = q->ring + q->write;
  memcpy(p, &run, sizeof(run));
  size_t pos = sizeof(run);
  for (const KernelArg& a : k->args) {
    kgsl_emu_arg rec = {KGSL_EMU_ARG_VALUE, a.size};
    size_t n = payload_size(a);
    // The ring is reused after a wrap, so payload bytes that the value does not cover would
    // otherwise hold pieces of an older packet.
    memset(p + pos + sizeof(rec), 0, n);
    if (a.kind == ArgKind::kMem || a.kind == ArgKind::kSampler) {
      // Objects travel as ids, not as pointers. A memory argument set to null is legal and becomes
      // id 0, the same value on_gpu takes to mean that an object is not in GPU memory.
      uint32_t id = a.kind == ArgKind::kMem ? (a.mem ? a.mem->emu_id : 0) : sampler_id(a.sampler);
      rec = {KGSL_EMU_ARG_OBJECT, sizeof(id)};
      memcpy(p + pos + sizeof(rec), &id, sizeof(id));
    } else if (a.kind == ArgKind::kLocal) {
      // Only the size matters for local memory: the record keeps a.size and no contents are
      // copied.
      rec.kind = KGSL_EMU_ARG_LOCAL;
    } else {
      memcpy(p + pos + sizeof(rec), a.value.data(), a.size);
    }
    // Written after the payload because the branches above may still change its kind and size.
    memcpy(p + pos, &rec, sizeof(rec));
    pos += sizeof(rec) + n;
  }
  return commit(q, length);
}

// Reduces an object to the description that check_copy and check_fill work from, so those checks
// do not depend on Mem itself.
MemExtent extent(const Mem* m) {
  MemExtent e;
  e.type = m->type;
  e.size = m->size;
  e.width = m->desc.image_width;
  e.height = m->desc.image_height;
  e.format = m->format;
  return e;
}

// Whether a copy or fill between these objects runs on the GPU: both in GPU memory, buffers or 1D
// and 2D images. Others go to PoCL once the queue has drained.
bool on_gpu(const Mem* a, const Mem* b) {
  // Both sides must qualify, since one packet names both by id. A fill has one object and passes
  // it twice.
  for (const Mem* m : {a, b}) {
    if (m->emu_id == 0 || (m->type != CL_MEM_OBJECT_BUFFER && m->type != CL_MEM_OBJECT_IMAGE2D &&
                           m->type != CL_MEM_OBJECT_IMAGE1D && m->type != CL_MEM_OBJECT_IMAGE1D_BUFFER)) {
      return false;
    }
  }
  return true;
}

// Writes a copy or a fill as a packet of `length` bytes made by `fill_in`, with its event as a
// launch has it.
template <typename F>
cl_int enqueue_packet(Queue* q, size_t length, F fill_in, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // Held from the wait to the commit, so no other thread can put a packet or a wrap between
  // reserving the space and filling it.
  std::lock_guard<std::mutex> lk(q->mu);
  // Packets carry no dependencies: the wait list is waited for here on the calling thread, before
  // anything is written.
  if (cl_int err = check_wait_list(n_wait, wait)) return err;
  if (cl_int err = reserve(q, length)) return err;
  // Taken after reserve, which may have moved q->write back to 0. Clearing the whole length gives
  // zero padding wherever fill_in writes less than `length`.
  memset(q->ring + q->write, 0, length);
  fill_in(q->ring + q->write);
  if (cl_int err = commit(q, length)) return err;
  if (event == nullptr) return CL_SUCCESS;
  // Asking for an event makes the command synchronous. Without one, the packet may stay in the
  // ring until a flush, a drain or the batch limit sends it.
  if (cl_int err = drain(q)) return err;
  return completed_event(q, event);
}

// The three entries of a size array, or of {first, 0, 0} / {first, 1, 1}.
struct Triple {
  uint64_t v[3];
  // A null array reads as three zeros, so entry points that take origin and region arrays reject
  // null before building one.
  explicit Triple(const size_t* a) : v{a ? a[0] : 0, a ? a[1] : 0, a ? a[2] : 0} {}
  // Gives a buffer range the shape of an image one: 256 bytes from offset 64 become origin {64, 0,
  // 0} and region {256, 1, 1}. The region's other entries are 1 so that its volume is still 256.
  Triple(uint64_t first, uint64_t rest) : v{first, rest, rest} {}
};

// A copy the GPU runs: between the kinds the call names (`src_buffer`, `dst_buffer`); one the
// GPU cannot run (memory it cannot see, images of other types) goes to PoCL through `fallback`.
template <typename F>
cl_int device_copy(cl_command_queue queue, cl_mem src, cl_mem dst, bool src_buffer, bool dst_buffer, const Triple& so,
                   const Triple& dor, const Triple& region, cl_uint n_wait, const cl_event* wait, cl_event* event,
                   F fallback) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  Mem* ms = as_mem(src);
  Mem* md = as_mem(dst);
  if (ms == nullptr || md == nullptr) return CL_INVALID_MEM_OBJECT;
  // Each side must be of the kind the entry point names: clEnqueueCopyImage passes false for both,
  // so a buffer on either side is refused here, before the choice between GPU and PoCL.
  if ((ms->type == CL_MEM_OBJECT_BUFFER) != src_buffer || (md->type == CL_MEM_OBJECT_BUFFER) != dst_buffer) {
    return CL_INVALID_MEM_OBJECT;
  }
  if (ms->context != q->context || md->context != q->context) return CL_INVALID_CONTEXT;
  // No queue lock is held at this point, which the fallback needs: it ends in forwarded, and that
  // takes q->mu itself. Range checks are left to PoCL on this path.
  if (!on_gpu(ms, md)) return fallback();
  // The last argument tells check_copy that source and destination are one object.
  if (cl_int err = check_copy(extent(ms), extent(md), so.v, dor.v, region.v, ms == md)) return err;
  kgsl_emu_copy c = {};
  c.header = {KGSL_EMU_OP_COPY, sizeof(c)};
  c.src = ms->emu_id;
  c.dst = md->emu_id;
  memcpy(c.src_origin, so.v, sizeof(c.src_origin));
  memcpy(c.dst_origin, dor.v, sizeof(c.dst_origin));
  memcpy(c.region, region.v, sizeof(c.region));
  // The packet is captured by reference, which works because enqueue_packet calls the function
  // before it returns and does not keep it.
  return enqueue_packet(
      q, sizeof(c), [&](uint8_t* p) { memcpy(p, &c, sizeof(c)); }, n_wait, wait, event);
}

// A fill the GPU runs (or PoCL, as for copies).
template <typename F>
cl_int device_fill(cl_command_queue queue, cl_mem mem, bool buffer, const void* pattern, size_t pattern_size,
                   const Triple& origin, const Triple& region, cl_uint n_wait, const cl_event* wait, cl_event* event,
                   F fallback) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  Mem* m = as_mem(mem);
  if (m == nullptr || (m->type == CL_MEM_OBJECT_BUFFER) != buffer) return CL_INVALID_MEM_OBJECT;
  if (m->context != q->context) return CL_INVALID_CONTEXT;
  if (pattern == nullptr) return CL_INVALID_VALUE;
  // There is one object to test, so it stands for both sides.
  if (!on_gpu(m, m)) return fallback();
  // Must come before the length is worked out, as the pattern size is the caller's number and
  // decides how much is reserved and copied.
  if (cl_int err = check_fill(extent(m), pattern_size, origin.v, region.v)) return err;
  kgsl_emu_fill f = {};
  // The pattern follows the record, padded up to a multiple of 8: 4 bytes take 8, 16 bytes take
  // 16. f.pattern_size keeps the real size, and the padding is zero from the memset in
  // enqueue_packet.
  const size_t length = sizeof(f) + (pattern_size + 7) / 8 * 8;
  f.header = {KGSL_EMU_OP_FILL, static_cast<uint32_t>(length)};
  f.dst = m->emu_id;
  f.pattern_size = static_cast<uint32_t>(pattern_size);
  memcpy(f.origin, origin.v, sizeof(f.origin));
  memcpy(f.region, region.v, sizeof(f.region));
  return enqueue_packet(
      q, length,
      [&](uint8_t* p) {
        memcpy(p, &f, sizeof(f));
        memcpy(p + sizeof(f), pattern, pattern_size);
      },
      n_wait, wait, event);
}

// Checks a launch against the kernel's limits and its current arguments without changing anything.
// The caller holds k->mu and keeps it until the packet is written, so the arguments that were
// checked are the ones that are sent.
cl_int check_launch(Kernel* k, cl_uint dim, const size_t* global, const size_t* local) {
  if (dim < 1 || dim > 3) return CL_INVALID_WORK_DIMENSION;
  if (global == nullptr) return CL_INVALID_VALUE;
  size_t group = 1;
  for (cl_uint i = 0; i < dim; i++) {
    // Zero is refused, and so is any size that does not fit in 32 bits, even though size_t could
    // hold it.
    if (global[i] == 0 || global[i] > UINT32_MAX) return CL_INVALID_GLOBAL_WORK_SIZE;
    // With no local size given, `group` stays 1 and only the global sizes are checked.
    if (local == nullptr) continue;
    if (local[i] == 0 || local[i] > k->max_item[i]) return CL_INVALID_WORK_ITEM_SIZE;
    // Groups must divide the range evenly: a global size of 100 with a local size of 16 leaves 4
    // and is refused, while 96 gives 6 groups.
    if (global[i] % local[i] != 0) return CL_INVALID_WORK_GROUP_SIZE;
    group *= local[i];
  }
  // Each dimension may be within its own limit while the product is not: 16 x 16 x 2 is 512 work
  // items, too many for a kernel limited to 256.
  if (group > k->work_group_size) return CL_INVALID_WORK_GROUP_SIZE;
  cl_ulong local_bytes = 0;
  for (const KernelArg& a : k->args) {
    // An argument that was never set stops the launch. One set to a null memory object passes, and
    // write_launch sends it as id 0.
    if (!a.set) return CL_INVALID_KERNEL_ARGS;
    // A memory object or sampler released since it was set.
    if (a.kind == ArgKind::kMem && a.mem != nullptr && as_mem(reinterpret_cast<cl_mem>(a.mem)) == nullptr) {
      return CL_INVALID_KERNEL_ARGS;
    }
    if (a.kind == ArgKind::kSampler && !live_sampler(a.sampler)) return CL_INVALID_KERNEL_ARGS;
    if (a.kind == ArgKind::kLocal) local_bytes += a.size;
  }
  // The local memory of all the arguments together must fit the device's.
  if (local_bytes > k->local_mem) return CL_OUT_OF_RESOURCES;
  return CL_SUCCESS;
}

// The count and the pointer must agree: zero with null, or a positive count with a list. A valid
// list is waited for on the calling thread, and a failed wait is returned so that the caller
// writes no packet.
cl_int check_wait_list(cl_uint n, const cl_event* events) {
  if ((n == 0) != (events == nullptr)) return CL_INVALID_EVENT_WAIT_LIST;
  return n ? D()->clWaitForEvents(n, events) : CL_SUCCESS;
}

// A command the driver has finished by the time it returns: its event completes at once.
cl_int completed_event(Queue* q, cl_event* event) {
  if (event == nullptr) return CL_SUCCESS;
  // The marker gives the program a PoCL event for work PoCL never saw. Callers drain first, so the
  // launch or copy has already run and the marker has only earlier PoCL commands to wait for.
  cl_int err = D()->clEnqueueMarkerWithWaitList(q->pocl, 0, nullptr, event);
  // The marker is itself PoCL work, so the next submission has to finish it first.
  q->pocl_dirty = true;
  return err;
}

cl_int enqueue_kernel(cl_command_queue queue, cl_kernel kernel, cl_uint dim, const size_t* offset, const size_t* global,
                      const size_t* local, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  if (k->context != q->context) return CL_INVALID_CONTEXT;
  // The form of the list is tested before any lock is taken; check_wait_list repeats the test and
  // then does the waiting.
  if ((n_wait == 0) != (wait == nullptr)) return CL_INVALID_EVENT_WAIT_LIST;
  // The queue's lock is taken before the kernel's. Code that needs both must keep this order, or
  // two threads could each hold one and wait for the other.
  std::lock_guard<std::mutex> qlk(q->mu);
  {
    std::lock_guard<std::mutex> klk(k->mu);
    // Validation comes before the wait list, so a bad launch is reported at once and does not
    // first block on events.
    if (cl_int err = check_launch(k, dim, global, local)) return err;
    if (cl_int err = check_wait_list(n_wait, wait)) return err;
    if (cl_int err = write_launch(q, k, dim, offset, global, local)) return err;
  }
  // The kernel's lock is already released here, so other threads can set its arguments while this
  // one waits for the GPU. Without an event nothing is waited for, and the launch may still be
  // only in the ring.
  if (event == nullptr) return CL_SUCCESS;
  if (cl_int err = drain(q)) return err;
  return completed_event(q, event);
}

// Wraps a PoCL queue that the caller has just made and takes ownership of it: on failure it is
// released here. An error from creating it is passed in as `err` and simply returned.
cl_command_queue create_queue(cl_context ctx, cl_device_id device, cl_command_queue pocl, cl_int err,
                              cl_int* errcode_ret) {
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  auto* q = new Queue{};
  q->h.magic = kQueueMagic;
  q->h.refs = 1;
  q->pocl = pocl;
  q->context = ctx;
  q->device = device;
  kgsl_drawctxt_create c = {0, 0};
  // The size is read back into q->ring_size, and the ring code uses that value, not kRingSize.
  q->ring = gpu_alloc(kRingSize, &q->ring_id, &q->ring_size);
  // If the ring could not be allocated, the context is not requested at all, so only the ring may
  // need undoing besides the PoCL queue.
  if (q->ring == nullptr || kgsl_request(IOCTL_KGSL_DRAWCTXT_CREATE, &c) != 0) {
    if (q->ring) gpu_free(q->ring, q->ring_id, q->ring_size);
    D()->clReleaseCommandQueue(pocl);
    delete q;
    return set_error(errcode_ret, CL_OUT_OF_RESOURCES), nullptr;
  }
  q->kgsl_context = c.drawctxt_id;
  // The queue is registered only after everything that can fail has succeeded, so the failure path
  // has nothing to withdraw.
  track(q);
  {
    std::lock_guard<std::mutex> lk(driver()->mu);
    // From here on flush_all reaches this queue, and clGetEventInfo can find it from its PoCL
    // queue.
    driver()->queues.insert(q);
  }
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_command_queue>(q);
}

// Drops one reference and, with the last, tears the queue down in order: out of the driver's sets,
// drained, then the PoCL queue, the kgsl context, the ring and the object. The caller must hold
// neither driver()->mu nor q->mu, since both are taken here, one after the other.
void release_queue(Queue* q) {
  if (--q->h.refs != 0) return;
  {
    std::lock_guard<std::mutex> lk(driver()->mu);
    driver()->queues.erase(q);
    driver()->objects.erase(q);
  }
  {
    std::lock_guard<std::mutex> lk(q->mu);
    // Launches the program never flushed still have to run, and the device must be done reading
    // the ring before the context and the memory go away.
    drain(q);
  }
  D()->clReleaseCommandQueue(q->pocl);
  kgsl_drawctxt_destroy d = {q->kgsl_context};
  kgsl_request(IOCTL_KGSL_DRAWCTXT_DESTROY, &d);
  gpu_free(q->ring, q->ring_id, q->ring_size);
  delete q;
}

// Runs `forward` on PoCL's queue once everything launched before it has run.
template <typename F>
cl_int forwarded(cl_command_queue queue, F forward) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  std::lock_guard<std::mutex> lk(q->mu);
  // If the earlier launches cannot be submitted or waited for, the command is not forwarded, since
  // it could then see memory from before them.
  if (cl_int err = drain(q)) return err;
  // Set even if `forward` then fails; the cost is one needless clFinish, whereas a missed flag
  // would let a later launch overtake PoCL work.
  q->pocl_dirty = true;
  // The lock stays held during the call, so a blocking read or map also keeps other threads from
  // using this queue until it returns.
  return forward(q->pocl);
}

// Applies the host-access flags the object was created with: a read is refused for write-only or
// no-access objects, a write for read-only or no-access ones. With both arguments false it accepts
// any object, which commands that are not host transfers rely on.
cl_int host_access(Mem* m, bool read, bool write) {
  if (read && (m->flags & (CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS))) return CL_INVALID_OPERATION;
  if (write && (m->flags & (CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS))) return CL_INVALID_OPERATION;
  return CL_SUCCESS;
}

// A transfer between the host and one memory object, with its host-access check.
template <typename F>
cl_int transfer(cl_command_queue queue, cl_mem mem, bool read, bool write, F forward) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  if (cl_int err = host_access(m, read, write)) return err;
  // The command is given PoCL's handles for the queue and the object, because PoCL does not know
  // the driver's own.
  return forwarded(queue, [&](cl_command_queue pq) { return forward(pq, m->pocl); });
}

// The two-object counterpart of transfer: it swaps both handles for PoCL's and forwards once the
// queue has drained. It checks no host-access flags, since the data does not pass through the
// host.
template <typename F>
cl_int copy_between(cl_command_queue queue, cl_mem a, cl_mem b, F forward) {
  Mem* ma = as_mem(a);
  Mem* mb = as_mem(b);
  if (ma == nullptr || mb == nullptr) return CL_INVALID_MEM_OBJECT;
  return forwarded(queue, [&](cl_command_queue pq) { return forward(pq, ma->pocl, mb->pocl); });
}

}  // namespace adreno_cl

using namespace adreno_cl;

EXPORT cl_command_queue clCreateCommandQueueWithProperties(cl_context ctx, cl_device_id device,
                                                           const cl_queue_properties* props, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  if (!known_device(device)) return set_error(errcode_ret, CL_INVALID_DEVICE), nullptr;
  cl_int err = CL_SUCCESS;
  // The context and device go to PoCL unchanged; only the queue gets a wrapper. The result and its
  // error both go to create_queue, which deals with failure.
  cl_command_queue pocl = D()->clCreateCommandQueueWithProperties(ctx, device, props, &err);
  return create_queue(ctx, device, pocl, err, errcode_ret);
}

EXPORT cl_command_queue clCreateCommandQueue(cl_context ctx, cl_device_id device, cl_command_queue_properties props,
                                             cl_int* errcode_ret) {
  // The older call's bitfield becomes a property list of one pair and a closing 0.
  cl_queue_properties p[] = {CL_QUEUE_PROPERTIES, props, 0};
  return clCreateCommandQueueWithProperties(ctx, device, p, errcode_ret);
}

EXPORT cl_int clRetainCommandQueue(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  q->h.refs++;
  return CL_SUCCESS;
}

EXPORT cl_int clReleaseCommandQueue(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  release_queue(q);
  return CL_SUCCESS;
}

EXPORT cl_int clGetCommandQueueInfo(cl_command_queue queue, cl_command_queue_info param, size_t size, void* value,
                                    size_t* size_ret) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  switch (param) {
    case CL_QUEUE_REFERENCE_COUNT:
      // Answered here because clRetainCommandQueue and clReleaseCommandQueue count on the wrapper;
      // the PoCL queue's own count does not follow them.
      return answer_value<cl_uint>(size, value, size_ret, q->h.refs.load());
    case CL_QUEUE_DEVICE_DEFAULT:
      // Answered here too, always with null, so that no PoCL queue handle is passed to the
      // program, which could not use it with these entry points.
      return answer_value<cl_command_queue>(size, value, size_ret, nullptr);
    default:
      return D()->clGetCommandQueueInfo(q->pocl, param, size, value, size_ret);
  }
}

EXPORT cl_int clSetCommandQueueProperty(cl_command_queue queue, cl_command_queue_properties, cl_bool,
                                        cl_command_queue_properties*) {
  return as_queue(queue) ? CL_INVALID_OPERATION : CL_INVALID_COMMAND_QUEUE;
}

EXPORT cl_int clFlush(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  std::lock_guard<std::mutex> lk(q->mu);
  cl_int err = submit(q);
  // When packets were waiting, submit has already finished PoCL and cleared the flag. Otherwise
  // the forwarded commands still need a push, and the flag stays set because a flush does not wait
  // for them.
  if (q->pocl_dirty) D()->clFlush(q->pocl);
  return err;
}

EXPORT cl_int clFinish(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  std::lock_guard<std::mutex> lk(q->mu);
  cl_int err = drain(q);
  // Needed when the ring was empty: drain then left PoCL alone. The first error is kept, so a
  // failure to finish PoCL shows only if the drain succeeded.
  if (q->pocl_dirty) {
    cl_int ferr = D()->clFinish(q->pocl);
    q->pocl_dirty = false;
    if (err == CL_SUCCESS) err = ferr;
  }
  return err;
}

// ---- Events -------------------------------------------------------------------------------------

EXPORT cl_int clWaitForEvents(cl_uint n, const cl_event* events) {
  if (driver() == nullptr) return CL_INVALID_EVENT;
  if (n == 0 || events == nullptr) return CL_INVALID_VALUE;
  // No queue has to be submitted first: events for launches, copies and fills are created after
  // their queue has drained, so none stands for a packet still in the ring.
  return D()->clWaitForEvents(n, events);
}

EXPORT cl_int clGetEventInfo(cl_event event, cl_event_info param, size_t size, void* value, size_t* size_ret) {
  if (driver() == nullptr || event == nullptr) return CL_INVALID_EVENT;
  // Other answers mean the same for PoCL and for the program. The queue does not, because PoCL
  // would name its own.
  if (param != CL_EVENT_COMMAND_QUEUE) return D()->clGetEventInfo(event, param, size, value, size_ret);
  cl_command_queue pocl = nullptr;
  cl_int err = D()->clGetEventInfo(event, param, sizeof(pocl), &pocl, nullptr);
  if (err != CL_SUCCESS) return err;
  cl_command_queue ours = nullptr;
  {
    std::lock_guard<std::mutex> lk(driver()->mu);
    // Finds the wrapper by its PoCL queue. If none matches, as for a user event, which has no
    // queue, the answer is null. No reference is added for the caller.
    for (Queue* q : driver()->queues) {
      if (q->pocl == pocl) ours = reinterpret_cast<cl_command_queue>(q);
    }
  }
  return answer_value(size, value, size_ret, ours);
}

EXPORT cl_event clCreateUserEvent(cl_context ctx, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateUserEvent(ctx, errcode_ret);
}
// Here and in the calls below, the event goes to PoCL unchanged because it is PoCL's own handle;
// only a null one is refused first.
EXPORT cl_int clSetUserEventStatus(cl_event event, cl_int status) {
  return driver() && event ? D()->clSetUserEventStatus(event, status) : CL_INVALID_EVENT;
}
EXPORT cl_int clRetainEvent(cl_event event) {
  return driver() && event ? D()->clRetainEvent(event) : CL_INVALID_EVENT;
}
EXPORT cl_int clReleaseEvent(cl_event event) {
  return driver() && event ? D()->clReleaseEvent(event) : CL_INVALID_EVENT;
}
EXPORT cl_int clSetEventCallback(cl_event event, cl_int type, void(CL_CALLBACK* notify)(cl_event, cl_int, void*),
                                 void* user_data) {
  return driver() && event ? D()->clSetEventCallback(event, type, notify, user_data) : CL_INVALID_EVENT;
}
EXPORT cl_int clGetEventProfilingInfo(cl_event event, cl_profiling_info param, size_t size, void* value,
                                      size_t* size_ret) {
  return driver() && event ? D()->clGetEventProfilingInfo(event, param, size, value, size_ret) : CL_INVALID_EVENT;
}

// ---- Enqueued commands --------------------------------------------------------------------------

EXPORT cl_int clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dim, const size_t* offset,
                                     const size_t* global, const size_t* local, cl_uint n_wait, const cl_event* wait,
                                     cl_event* event) {
  return enqueue_kernel(queue, kernel, dim, offset, global, local, n_wait, wait, event);
}

EXPORT cl_int clEnqueueTask(cl_command_queue queue, cl_kernel kernel, cl_uint n_wait, const cl_event* wait,
                            cl_event* event) {
  // A task is a launch of one work item: one dimension, global size 1, local size 1. Its events
  // and errors follow the same path as any other launch.
  const size_t one = 1;
  return enqueue_kernel(queue, kernel, 1, nullptr, &one, &one, n_wait, wait, event);
}

EXPORT cl_int clEnqueueNativeKernel(cl_command_queue queue, void(CL_CALLBACK*)(void*), void*, size_t, cl_uint,
                                    const cl_mem*, const void**, cl_uint, const cl_event*, cl_event*) {
  return as_queue(queue) ? CL_INVALID_OPERATION : CL_INVALID_COMMAND_QUEUE;
}

EXPORT cl_int clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                                  void* ptr, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // Counts as a host read, so a buffer created write-only or without host access is refused before
  // the queue is drained. The drain is what lets the read see the results of earlier launches.
  return transfer(queue, buffer, true, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueReadBuffer(pq, pm, blocking, offset, size, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                                   const void* ptr, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // Counts as a host write. The data lands in order with launches on both sides: earlier ones have
  // run by now, and later ones are submitted only after PoCL has finished.
  return transfer(queue, buffer, false, true, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueWriteBuffer(pq, pm, blocking, offset, size, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueReadBufferRect(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                      const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                                      size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                                      size_t host_slice_pitch, void* ptr, cl_uint n_wait, const cl_event* wait,
                                      cl_event* event) {
  return transfer(queue, buffer, true, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueReadBufferRect(pq, pm, blocking, buffer_origin, host_origin, region, buffer_row_pitch,
                                        buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueWriteBufferRect(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                       const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                                       size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                                       size_t host_slice_pitch, const void* ptr, cl_uint n_wait, const cl_event* wait,
                                       cl_event* event) {
  return transfer(queue, buffer, false, true, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueWriteBufferRect(pq, pm, blocking, buffer_origin, host_origin, region, buffer_row_pitch,
                                         buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, n_wait, wait,
                                         event);
  });
}

// Copies and fills are GPU commands: packets of their own in the queue's command buffer, in
// order with the launches, so that a recorded submission replays them too.
EXPORT cl_int clEnqueueFillBuffer(cl_command_queue queue, cl_mem buffer, const void* pattern, size_t pattern_size,
                                  size_t offset, size_t size, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // The byte range becomes origin {offset, 0, 0} and region {size, 1, 1}. The last argument runs
  // only if the buffer is not in GPU memory.
  return device_fill(
      queue, buffer, true, pattern, pattern_size, Triple(offset, 0), Triple(size, 1), n_wait, wait, event, [&] {
        // Both access flags are false because a fill is not a host access: a buffer the host may
        // not touch can still be filled.
        return transfer(queue, buffer, false, false, [&](cl_command_queue pq, cl_mem pm) {
          return D()->clEnqueueFillBuffer(pq, pm, pattern, pattern_size, offset, size, n_wait, wait, event);
        });
      });
}

EXPORT cl_int clEnqueueCopyBuffer(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset, size_t dst_offset,
                                  size_t size, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  return device_copy(queue, src, dst, true, true, Triple(src_offset, 0), Triple(dst_offset, 0), Triple(size, 1), n_wait,
                     wait, event, [&] {
                       return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
                         return D()->clEnqueueCopyBuffer(pq, ps, pd, src_offset, dst_offset, size, n_wait, wait, event);
                       });
                     });
}

EXPORT cl_int clEnqueueCopyBufferRect(cl_command_queue queue, cl_mem src, cl_mem dst, const size_t* src_origin,
                                      const size_t* dst_origin, const size_t* region, size_t src_row_pitch,
                                      size_t src_slice_pitch, size_t dst_row_pitch, size_t dst_slice_pitch,
                                      cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // Rectangular copies have no packet form here. They go to PoCL even when both buffers are in GPU
  // memory, so each one waits for the launches before it.
  return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
    return D()->clEnqueueCopyBufferRect(pq, ps, pd, src_origin, dst_origin, region, src_row_pitch, src_slice_pitch,
                                        dst_row_pitch, dst_slice_pitch, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueReadImage(cl_command_queue queue, cl_mem image, cl_bool blocking, const size_t* origin,
                                 const size_t* region, size_t row_pitch, size_t slice_pitch, void* ptr, cl_uint n_wait,
                                 const cl_event* wait, cl_event* event) {
  return transfer(queue, image, true, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueReadImage(pq, pm, blocking, origin, region, row_pitch, slice_pitch, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueWriteImage(cl_command_queue queue, cl_mem image, cl_bool blocking, const size_t* origin,
                                  const size_t* region, size_t row_pitch, size_t slice_pitch, const void* ptr,
                                  cl_uint n_wait, const cl_event* wait, cl_event* event) {
  return transfer(queue, image, false, true, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueWriteImage(pq, pm, blocking, origin, region, row_pitch, slice_pitch, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueFillImage(cl_command_queue queue, cl_mem image, const void* color, const size_t* origin,
                                 const size_t* region, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // Tested before the Triples are built, since Triple would quietly turn a null array into zeros.
  if (origin == nullptr || region == nullptr) return CL_INVALID_VALUE;
  // An OpenCL fill colour has four components of 4 bytes each, whatever the image format, hence a
  // pattern of 16 bytes.
  return device_fill(queue, image, false, color, 16, Triple(origin), Triple(region), n_wait, wait, event, [&] {
    return transfer(queue, image, false, false, [&](cl_command_queue pq, cl_mem pm) {
      return D()->clEnqueueFillImage(pq, pm, color, origin, region, n_wait, wait, event);
    });
  });
}

EXPORT cl_int clEnqueueCopyImage(cl_command_queue queue, cl_mem src, cl_mem dst, const size_t* src_origin,
                                 const size_t* dst_origin, const size_t* region, cl_uint n_wait, const cl_event* wait,
                                 cl_event* event) {
  if (src_origin == nullptr || dst_origin == nullptr || region == nullptr) return CL_INVALID_VALUE;
  return device_copy(
      queue, src, dst, false, false, Triple(src_origin), Triple(dst_origin), Triple(region), n_wait, wait, event, [&] {
        return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
          return D()->clEnqueueCopyImage(pq, ps, pd, src_origin, dst_origin, region, n_wait, wait, event);
        });
      });
}

EXPORT cl_int clEnqueueCopyImageToBuffer(cl_command_queue queue, cl_mem src, cl_mem dst, const size_t* src_origin,
                                         const size_t* region, size_t dst_offset, cl_uint n_wait, const cl_event* wait,
                                         cl_event* event) {
  if (src_origin == nullptr || region == nullptr) return CL_INVALID_VALUE;
  // The image side has a three-part origin and the buffer side just an offset, widened to
  // {dst_offset, 0, 0}. The region is given in the image's terms for both.
  return device_copy(queue, src, dst, false, true, Triple(src_origin), Triple(dst_offset, 0), Triple(region), n_wait,
                     wait, event, [&] {
                       return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
                         return D()->clEnqueueCopyImageToBuffer(pq, ps, pd, src_origin, region, dst_offset, n_wait,
                                                                wait, event);
                       });
                     });
}

EXPORT cl_int clEnqueueCopyBufferToImage(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset,
                                         const size_t* dst_origin, const size_t* region, cl_uint n_wait,
                                         const cl_event* wait, cl_event* event) {
  if (dst_origin == nullptr || region == nullptr) return CL_INVALID_VALUE;
  // The mirror of the image-to-buffer copy: the source is the byte offset, and the region again
  // describes the image.
  return device_copy(queue, src, dst, true, false, Triple(src_offset, 0), Triple(dst_origin), Triple(region), n_wait,
                     wait, event, [&] {
                       return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
                         return D()->clEnqueueCopyBufferToImage(pq, ps, pd, src_offset, dst_origin, region, n_wait,
                                                                wait, event);
                       });
                     });
}

namespace {
// Turns map flags into the access they need. Flags naming neither a read nor a write count as a
// read, so a mapping with flags 0 is refused on a buffer the host may not read. CL_MAP_READ with
// CL_MAP_WRITE needs both rights, and CL_MAP_WRITE_INVALIDATE_REGION alone needs only the right to
// write.
cl_int map_access(Mem* m, cl_map_flags flags) {
  bool write = flags & (CL_MAP_WRITE | CL_MAP_WRITE_INVALIDATE_REGION);
  bool read = (flags & CL_MAP_READ) || !write;
  return host_access(m, read, write);
}
}  // namespace

EXPORT void* clEnqueueMapBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, cl_map_flags flags,
                                size_t offset, size_t size, cl_uint n_wait, const cl_event* wait, cl_event* event,
                                cl_int* errcode_ret) {
  Mem* m = as_mem(buffer);
  if (m == nullptr) return set_error(errcode_ret, CL_INVALID_MEM_OBJECT), nullptr;
  if (cl_int err = map_access(m, flags)) return set_error(errcode_ret, err), nullptr;
  void* p = nullptr;
  // Uses forwarded directly because a map yields a pointer as well as an error: the function
  // stores the pointer in `p` and returns the error. If the queue is invalid or the drain fails,
  // it is never called and `p` stays null.
  cl_int err = forwarded(queue, [&](cl_command_queue pq) {
    cl_int e = CL_SUCCESS;
    p = D()->clEnqueueMapBuffer(pq, m->pocl, blocking, flags, offset, size, n_wait, wait, event, &e);
    return e;
  });
  set_error(errcode_ret, err);
  return err == CL_SUCCESS ? p : nullptr;
}

EXPORT void* clEnqueueMapImage(cl_command_queue queue, cl_mem image, cl_bool blocking, cl_map_flags flags,
                               const size_t* origin, const size_t* region, size_t* row_pitch, size_t* slice_pitch,
                               cl_uint n_wait, const cl_event* wait, cl_event* event, cl_int* errcode_ret) {
  Mem* m = as_mem(image);
  if (m == nullptr) return set_error(errcode_ret, CL_INVALID_MEM_OBJECT), nullptr;
  if (cl_int err = map_access(m, flags)) return set_error(errcode_ret, err), nullptr;
  void* p = nullptr;
  // Works as for buffers, with PoCL also filling in the row and slice pitch. Draining first means
  // the mapped contents include what earlier launches wrote.
  cl_int err = forwarded(queue, [&](cl_command_queue pq) {
    cl_int e = CL_SUCCESS;
    p = D()->clEnqueueMapImage(pq, m->pocl, blocking, flags, origin, region, row_pitch, slice_pitch, n_wait, wait,
                               event, &e);
    return e;
  });
  set_error(errcode_ret, err);
  return err == CL_SUCCESS ? p : nullptr;
}

EXPORT cl_int clEnqueueUnmapMemObject(cl_command_queue queue, cl_mem mem, void* mapped, cl_uint n_wait,
                                      const cl_event* wait, cl_event* event) {
  // No access check here: the right to read or write was tested when the region was mapped, and
  // unmapping must be possible for any mapping that was allowed.
  return transfer(queue, mem, false, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueUnmapMemObject(pq, pm, mapped, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueMigrateMemObjects(cl_command_queue queue, cl_uint n, const cl_mem* mems,
                                         cl_mem_migration_flags flags, cl_uint n_wait, const cl_event* wait,
                                         cl_event* event) {
  std::vector<cl_mem> pocl;
  if (n == 0) return CL_INVALID_VALUE;
  // Handles are translated before the queue is touched, so a list that cannot be translated fails
  // as a whole and nothing is migrated.
  if (!pocl_mems(n, mems, &pocl)) return CL_INVALID_MEM_OBJECT;
  return forwarded(queue, [&](cl_command_queue pq) {
    return D()->clEnqueueMigrateMemObjects(pq, n, pocl.data(), flags, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueMarkerWithWaitList(cl_command_queue queue, cl_uint n_wait, const cl_event* wait,
                                          cl_event* event) {
  // PoCL knows nothing of the packets, so its marker would not cover them by itself; draining
  // first means they have already run when it is enqueued.
  return forwarded(queue,
                   [&](cl_command_queue pq) { return D()->clEnqueueMarkerWithWaitList(pq, n_wait, wait, event); });
}

EXPORT cl_int clEnqueueBarrierWithWaitList(cl_command_queue queue, cl_uint n_wait, const cl_event* wait,
                                           cl_event* event) {
  // Later packets respect the barrier as well: it marks the PoCL queue dirty, and submit finishes
  // that queue before sending them.
  return forwarded(queue,
                   [&](cl_command_queue pq) { return D()->clEnqueueBarrierWithWaitList(pq, n_wait, wait, event); });
}

EXPORT cl_int clEnqueueMarker(cl_command_queue queue, cl_event* event) {
  // The event is this older call's only result, so it is required here, while
  // clEnqueueMarkerWithWaitList accepts null.
  if (event == nullptr) return CL_INVALID_VALUE;
  return clEnqueueMarkerWithWaitList(queue, 0, nullptr, event);
}

EXPORT cl_int clEnqueueBarrier(cl_command_queue queue) {
  return clEnqueueBarrierWithWaitList(queue, 0, nullptr, nullptr);
}

EXPORT cl_int clEnqueueWaitForEvents(cl_command_queue queue, cl_uint n, const cl_event* events) {
  if (n == 0 || events == nullptr) return CL_INVALID_VALUE;
  // A barrier with a wait list has the needed effect: later PoCL commands wait behind it, and
  // later launches wait in submit until PoCL has finished.
  return clEnqueueBarrierWithWaitList(queue, n, events, nullptr);
}

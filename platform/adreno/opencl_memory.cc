// The GPU's OpenCL driver on a host: buffers, sub-buffers and images in kgsl objects (or wrapped
// in place), and samplers.

#include <sys/stat.h>

#include <cstring>

#include "opencl_driver.h"

namespace adreno_cl {

// Wraps a PoCL memory object in the driver's own Mem, whose address then serves as the program's
// cl_mem handle. It starts with one reference, takes over the caller's reference on the PoCL
// object and enters the handle through track(). The value-initialised Mem has zero for gpuobj,
// import_id and parent; the creator fills in those it owns afterwards, and destroy_mem gives back
// only what is set. A failed registration is not an error: emu_id is then 0.
Mem* new_mem(cl_context ctx, cl_mem pocl, cl_mem_object_type type, cl_mem_flags flags, uint8_t* host, size_t size) {
  auto* m = new Mem{};
  m->h.magic = kMemMagic;
  m->h.refs = 1;
  m->context = ctx;
  m->pocl = pocl;
  m->type = type;
  m->flags = flags;
  m->host = host;
  m->size = size;
  m->emu_id = register_object(pocl, KGSL_EMU_OBJECT_MEM);
  track(m);
  return m;
}

// Tears an object down once its reference count has reached zero. The handle is untracked first,
// and flush_all runs while the memory and the device ids still exist; moving either id's
// destruction or gpu_free above the flush would take them away too early.
void destroy_mem(Mem* m) {
  untrack(m);
  flush_all(true);
  if (m->emu_id) unregister(IOCTL_KGSL_EMU_OBJECT_DESTROY, m->emu_id);
  if (m->import_id) unregister(IOCTL_KGSL_EMU_OBJECT_DESTROY, m->import_id);
  D()->clReleaseMemObject(m->pocl);
  // Destructor callbacks run in the reverse of the order they were registered, as OpenCL demands.
  // They come after PoCL has let go of the object, so a program may reuse its own host memory from
  // there, and before gpu_free unmaps driver memory.
  if (m->callbacks) {
    for (auto it = m->callbacks->rbegin(); it != m->callbacks->rend(); ++it) {
      it->first(reinterpret_cast<cl_mem>(m), it->second);
    }
    delete m->callbacks;
  }
  // gpuobj is nonzero only for memory this object allocated itself. Wrapped program memory, ION
  // memory and the bytes shared with a parent leave it at 0 and are not freed here.
  if (m->gpuobj) gpu_free(m->host, m->gpuobj, m->mapped_size);
  // A sub-buffer or an image over a buffer holds one reference on its parent. Dropping it can end
  // the parent too, and the recursion climbs a chain such as image, sub-buffer, buffer.
  if (m->parent && --m->parent->h.refs == 0) destroy_mem(m->parent);
  delete m;
}

// The three groups are masks: at most one bit of the access group and one of the host-access group
// may be set, while the host-pointer group has its own rules in check_flags.
constexpr cl_mem_flags kAccessFlags = CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY;
constexpr cl_mem_flags kHostPtrFlags = CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR;
constexpr cl_mem_flags kHostAccessFlags = CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS;

// Number of flags set, used to spot two flags from a group that allows one.
int bits(cl_mem_flags f) {
  return __builtin_popcountll(f);
}

// Refuses unknown flags and contradictory ones. CL_MEM_READ_WRITE | CL_MEM_READ_ONLY is 1 | 4 = 5,
// two access bits, and so CL_INVALID_VALUE; no access bit at all passes. The ION extension flag
// needs CL_MEM_USE_HOST_PTR beside it, which later guarantees a non-null host pointer for
// buffer_memory to read.
cl_int check_flags(cl_mem_flags flags) {
  constexpr cl_mem_flags known =
      kAccessFlags | kHostPtrFlags | kHostAccessFlags | CL_MEM_KERNEL_READ_AND_WRITE | CL_MEM_EXT_HOST_PTR_QCOM;
  if ((flags & ~known) || bits(flags & kAccessFlags) > 1 || bits(flags & kHostAccessFlags) > 1 ||
      ((flags & CL_MEM_USE_HOST_PTR) && (flags & (CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR))) ||
      ((flags & CL_MEM_EXT_HOST_PTR_QCOM) && !(flags & CL_MEM_USE_HOST_PTR))) {
    return CL_INVALID_VALUE;
  }
  return CL_SUCCESS;
}

// PoCL is always handed memory that already exists, so only the access bits survive and
// CL_MEM_USE_HOST_PTR is added. Read-write with copy, 1 | 32, becomes 1 | 8: the driver has done
// the copy itself by then. The program's own flags are kept in Mem for later queries.
cl_mem_flags pocl_flags(cl_mem_flags flags) {
  return (flags & kAccessFlags) | CL_MEM_USE_HOST_PTR;
}

// The memory a new buffer lives in: ION memory and program memory are wrapped in place,
// everything else is a new kgsl object.
cl_int buffer_memory(cl_mem_flags flags, size_t size, void* host_ptr, Mem* m) {
  // With this flag host_ptr points to a descriptor, not to the data. Its allocation type sits in
  // the common header and is checked before the pointer is read as the larger ION structure.
  if (flags & CL_MEM_EXT_HOST_PTR_QCOM) {
    auto* ext = static_cast<cl_mem_ext_host_ptr*>(host_ptr);
    if (ext->allocation_type != CL_MEM_ION_HOST_PTR_QCOM) return CL_INVALID_VALUE;
    auto* ion = static_cast<cl_mem_ion_host_ptr*>(host_ptr);
    struct stat st;
    if (ion->ion_hostptr == nullptr) return CL_INVALID_HOST_PTR;
    // The file behind the descriptor must cover the whole buffer, otherwise accesses near its end
    // would fall outside the ION memory. A failed fstat is refused before st_size is read.
    if (fstat(ion->ion_filedesc, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) return CL_INVALID_VALUE;
    // The ION memory itself is the buffer: the GPU reads the very pages the producer wrote,
    // once the device has imported them.
    m->host = static_cast<uint8_t*>(ion->ion_hostptr);
    // CL_MEM_HOST_PTR reports this mapped address, not the address of the descriptor the program
    // passed.
    m->host_ptr = ion->ion_hostptr;
    // The import covers the whole file, not just the buffer: a buffer of 5000 bytes in an
    // 8192-byte file imports 8192.
    kgsl_emu_import im = {reinterpret_cast<uint64_t>(ion->ion_hostptr), static_cast<uint64_t>(st.st_size),
                          ion->ion_filedesc, 0};
    // An import the device refuses does not fail the buffer. import_id stays 0, which destroy_mem
    // takes as nothing to undo.
    if (kgsl_request(IOCTL_KGSL_EMU_IMPORT, &im) == 0) m->import_id = im.id;
    return CL_SUCCESS;
  }
  // The program keeps ownership of this memory and must keep it valid for as long as the buffer
  // lives.
  if (flags & CL_MEM_USE_HOST_PTR) {
    m->host = static_cast<uint8_t*>(host_ptr);
    m->host_ptr = host_ptr;
    return CL_SUCCESS;
  }
  // mapped_size can be larger than size, since the device chooses the mapping length; gpu_free
  // needs it to unmap the whole range.
  m->host = gpu_alloc(size, &m->gpuobj, &m->mapped_size);
  if (m->host == nullptr) return CL_MEM_OBJECT_ALLOCATION_FAILURE;
  // The bytes are copied before the call returns, so the program may reuse its memory at once.
  // host_ptr in Mem stays null for such a buffer.
  if (flags & CL_MEM_COPY_HOST_PTR) memcpy(m->host, host_ptr, size);
  return CL_SUCCESS;
}

// Shared by both buffer entry points. It checks the arguments, finds the memory, makes a PoCL
// buffer over it and only then creates the tracked Mem. The comma expressions store the error
// code, if the caller wants one, and return a null handle.
cl_mem create_buffer(cl_context ctx, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret) {
  // This check has to come before any use of D(), which dereferences the driver.
  if (driver() == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  if (cl_int err = check_flags(flags)) return set_error(errcode_ret, err), nullptr;
  if (size == 0) return set_error(errcode_ret, CL_INVALID_BUFFER_SIZE), nullptr;
  // A host pointer must be given exactly when a flag says what to do with it: a pointer without
  // USE or COPY is refused, and so is either flag without a pointer. Later code can therefore use
  // host_ptr without testing it.
  if ((host_ptr != nullptr) != ((flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0)) {
    return set_error(errcode_ret, CL_INVALID_HOST_PTR), nullptr;
  }
  // An untracked Mem on the stack collects what buffer_memory finds, so a failure up to here
  // leaves no live handle behind.
  Mem probe = {};
  if (cl_int err = buffer_memory(flags, size, host_ptr, &probe)) return set_error(errcode_ret, err), nullptr;
  cl_int err = CL_SUCCESS;
  cl_mem pocl = D()->clCreateBuffer(ctx, pocl_flags(flags), size, probe.host, &err);
  // Undoes buffer_memory: a new kgsl object is unmapped and freed and an import is dropped. The
  // program's or ION's own memory is left alone.
  if (err != CL_SUCCESS) {
    if (probe.gpuobj) gpu_free(probe.host, probe.gpuobj, probe.mapped_size);
    if (probe.import_id) unregister(IOCTL_KGSL_EMU_OBJECT_DESTROY, probe.import_id);
    return set_error(errcode_ret, err), nullptr;
  }
  // From here on the new Mem owns the kgsl object and the import; the probe simply goes out of
  // scope.
  Mem* m = new_mem(ctx, pocl, CL_MEM_OBJECT_BUFFER, flags, probe.host, size);
  m->import_id = probe.import_id;
  m->gpuobj = probe.gpuobj;
  m->mapped_size = probe.mapped_size;
  m->host_ptr = probe.host_ptr;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

// Tells images from buffers and other types; the image-only entry points refuse whatever fails it.
bool is_image_type(cl_mem_object_type t) {
  return t == CL_MEM_OBJECT_IMAGE1D || t == CL_MEM_OBJECT_IMAGE1D_BUFFER || t == CL_MEM_OBJECT_IMAGE1D_ARRAY ||
         t == CL_MEM_OBJECT_IMAGE2D || t == CL_MEM_OBJECT_IMAGE2D_ARRAY || t == CL_MEM_OBJECT_IMAGE3D;
}

// Rows of one slice and slices of an image of this description.
void image_extent(const cl_image_desc& d, size_t* rows, size_t* slices) {
  // Fields that do not apply to a type are ignored, not trusted to be 1. A 1D array of 5 layers
  // gives 1 row and 5 slices whatever its height says, and a plain 2D image gives its height and 1
  // slice.
  bool has_rows = d.image_type == CL_MEM_OBJECT_IMAGE2D || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY ||
                  d.image_type == CL_MEM_OBJECT_IMAGE3D;
  *rows = has_rows ? d.image_height : 1;
  *slices = d.image_type == CL_MEM_OBJECT_IMAGE3D ? d.image_depth
            : (d.image_type == CL_MEM_OBJECT_IMAGE1D_ARRAY || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY)
                ? d.image_array_size
                : 1;
}

// An image over a buffer's memory: PoCL makes no image over a buffer, so it gets a host-pointer
// image over the very bytes of the buffer (a 1D image buffer becomes a 1D image of PoCL's).
cl_mem image_over_buffer(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, const cl_image_desc* desc,
                         Mem* buffer, size_t elem, cl_int* errcode_ret) {
  bool two_d = desc->image_type == CL_MEM_OBJECT_IMAGE2D;
  // Only a 2D image or a 1D image buffer can lie over a buffer, and the memory object below must
  // itself be a buffer. A sub-buffer qualifies, as its type is also CL_MEM_OBJECT_BUFFER.
  if ((!two_d && desc->image_type != CL_MEM_OBJECT_IMAGE1D_BUFFER) || buffer->type != CL_MEM_OBJECT_BUFFER) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  // The bytes are the buffer's, so there is no host memory to use, allocate or copy.
  if (flags & kHostPtrFlags) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  size_t row = desc->image_width * elem;
  // A row pitch of zero means packed rows, and a 1D image ignores the pitch altogether.
  size_t pitch = two_d && desc->image_row_pitch ? desc->image_row_pitch : row;
  // The pitch must hold a full row and be a whole number of elements. At 4 bytes an element and 64
  // wide a row is 256 bytes: 320 is accepted, 200 is too short and 258 is no multiple of 4.
  if (desc->image_width == 0 || (two_d && desc->image_height == 0) || pitch < row || pitch % elem != 0) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  // Every row counts with its full pitch, the last one included. A pitch of 320 and 4 rows need
  // 1280 bytes, so a buffer of 1279 is refused even if the pixels themselves would fit.
  size_t need = two_d ? pitch * desc->image_height : row;
  if (need > buffer->size) return set_error(errcode_ret, CL_INVALID_IMAGE_SIZE), nullptr;
  // PoCL gets a fresh description without the buffer handle, which is the driver's own and would
  // mean nothing to PoCL.
  cl_image_desc pd = {};
  pd.image_type = two_d ? CL_MEM_OBJECT_IMAGE2D : CL_MEM_OBJECT_IMAGE1D;
  pd.image_width = desc->image_width;
  pd.image_height = two_d ? desc->image_height : 0;
  pd.image_row_pitch = two_d ? pitch : 0;
  // Access flags given for the image win; without any it takes those of the buffer. PoCL and the
  // flags recorded below follow the same rule.
  cl_mem_flags access = flags & kAccessFlags ? flags & kAccessFlags : buffer->flags & kAccessFlags;
  cl_int err = CL_SUCCESS;
  cl_mem pocl = D()->clCreateImage(ctx, access | CL_MEM_USE_HOST_PTR, format, &pd, buffer->host, &err);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  // Access and host access are inherited separately. An image created with CL_MEM_READ_ONLY alone
  // over a buffer with CL_MEM_HOST_NO_ACCESS ends up with both.
  cl_mem_flags inherited = (flags & kAccessFlags ? flags : flags | (buffer->flags & kAccessFlags)) |
                           (flags & kHostAccessFlags ? 0 : buffer->flags & kHostAccessFlags);
  Mem* m = new_mem(ctx, pocl, desc->image_type, inherited, buffer->host, need);
  // The reference keeps the buffer's memory alive for as long as the image uses it, even after the
  // program has released the buffer. destroy_mem drops it again through parent.
  buffer->h.refs++;
  m->parent = buffer;
  m->format = *format;
  m->desc = *desc;
  // The effective pitch is stored, so a query after passing 0 returns the real row length.
  m->desc.image_row_pitch = two_d ? pitch : row;
  m->element_size = elem;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

// Shared by the image entry points. After the checks an image over a buffer goes to
// image_over_buffer; any other image either wraps the program's memory with the program's pitches
// or gets a packed kgsl object.
cl_mem create_image(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, const cl_image_desc* desc,
                    void* host_ptr, cl_int* errcode_ret) {
  if (driver() == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  if (cl_int err = check_flags(flags)) return set_error(errcode_ret, err), nullptr;
  // ION memory can back buffers here but not images.
  if (flags & CL_MEM_EXT_HOST_PTR_QCOM) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  if (format == nullptr) return set_error(errcode_ret, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR), nullptr;
  // An element size of 0 marks a format that cannot be handled. Refusing it here also keeps the
  // modulo in image_over_buffer from dividing by zero.
  size_t elem = element_size(*format);
  if (elem == 0) return set_error(errcode_ret, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR), nullptr;
  if (desc == nullptr || !is_image_type(desc->image_type)) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  // The field holds a handle of this driver, so it is looked up with as_mem before its contents
  // are used.
  if (desc->buffer != nullptr) {
    Mem* buffer = as_mem(desc->buffer);
    if (buffer == nullptr) return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
    if (host_ptr) return set_error(errcode_ret, CL_INVALID_HOST_PTR), nullptr;
    return image_over_buffer(ctx, flags, format, desc, buffer, elem, errcode_ret);
  }
  // A 1D image buffer has no meaning without a buffer below it.
  if (desc->image_type == CL_MEM_OBJECT_IMAGE1D_BUFFER) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  if ((host_ptr != nullptr) != ((flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0)) {
    return set_error(errcode_ret, CL_INVALID_HOST_PTR), nullptr;
  }
  // Pitches describe the layout of the program's memory, so without a host pointer they must both
  // be zero.
  if (host_ptr == nullptr && (desc->image_row_pitch || desc->image_slice_pitch)) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  size_t rows, slices;
  image_extent(*desc, &rows, &slices);
  // Tests the derived rows and slices, so a zero height matters only for types that have one. An
  // array of zero layers is refused as well.
  if (desc->image_width == 0 || rows == 0 || slices == 0) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  cl_image_desc pd = *desc;
  uint8_t* host = static_cast<uint8_t*>(host_ptr);
  uint32_t gpuobj = 0;
  size_t mapped = 0;
  size_t row = desc->image_width * elem;
  // The packed size: a 2D array 16 wide, 8 high, with 3 layers and 4-byte elements has rows of 64
  // bytes and takes 64 * 8 * 3 = 1536 bytes.
  size_t size = row * rows * slices;
  if (!(flags & CL_MEM_USE_HOST_PTR)) {
    // A kgsl object with the rows packed; the program's rows are copied in at their own pitch.
    host = gpu_alloc(size, &gpuobj, &mapped);
    if (host == nullptr) return set_error(errcode_ret, CL_MEM_OBJECT_ALLOCATION_FAILURE), nullptr;
    if (flags & CL_MEM_COPY_HOST_PTR) {
      // Zero pitches mean a packed source. With 64-byte rows, 8 rows a slice and a source pitch of
      // 80, the slice pitch becomes 640, so row 2 of slice 1 is read at 640 + 160 = 800 and
      // written at (1 * 8 + 2) * 64 = 640.
      size_t in_row = desc->image_row_pitch ? desc->image_row_pitch : row;
      size_t in_slice = desc->image_slice_pitch ? desc->image_slice_pitch : in_row * rows;
      for (size_t s = 0; s < slices; s++) {
        for (size_t r = 0; r < rows; r++) {
          memcpy(host + (s * rows + r) * row, static_cast<const uint8_t*>(host_ptr) + s * in_slice + r * in_row, row);
        }
      }
    }
    // pd still holds the pitches of the program's memory, while host now has packed rows. Leaving
    // them would make PoCL step through the new object at the wrong distance. Pitches with no use,
    // as for a plain 1D image, are set to zero.
    pd.image_row_pitch = rows > 1 || slices > 1 ? row : 0;
    pd.image_slice_pitch = slices > 1 ? row * rows : 0;
  }
  cl_int err = CL_SUCCESS;
  cl_mem pocl = D()->clCreateImage(ctx, pocl_flags(flags), format, &pd, host, &err);
  if (err != CL_SUCCESS) {
    // Only memory allocated above is given back; with CL_MEM_USE_HOST_PTR gpuobj is still 0.
    if (gpuobj) gpu_free(host, gpuobj, mapped);
    return set_error(errcode_ret, err), nullptr;
  }
  Mem* m = new_mem(ctx, pocl, desc->image_type, flags, host, size);
  m->gpuobj = gpuobj;
  m->mapped_size = mapped;
  // Only a wrapped pointer is remembered; after a copy the program's pointer has no further tie to
  // the image.
  m->host_ptr = flags & CL_MEM_USE_HOST_PTR ? host_ptr : nullptr;
  m->format = *format;
  m->desc = *desc;
  // Records the pitch of the memory the image lives in. The program's pitch applies only if its
  // memory was wrapped; a copied image reports the packed row even when the source rows were
  // further apart.
  m->desc.image_row_pitch = desc->image_row_pitch && (flags & CL_MEM_USE_HOST_PTR) ? desc->image_row_pitch : row;
  m->desc.image_slice_pitch =
      slices > 1 || desc->image_type == CL_MEM_OBJECT_IMAGE3D ? m->desc.image_row_pitch * rows : 0;
  m->element_size = elem;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

// The PoCL handles of a list of the driver's memory objects; false if one is not one.
bool pocl_mems(cl_uint n, const cl_mem* mems, std::vector<cl_mem>* out) {
  // An empty list is valid with or without a pointer and yields an empty vector.
  if (n > 0 && mems == nullptr) return false;
  out->resize(n);
  for (cl_uint i = 0; i < n; i++) {
    Mem* m = as_mem(mems[i]);
    // The entries after the bad one are still null, so a caller must not use the vector when this
    // returns false.
    if (m == nullptr) return false;
    (*out)[i] = m->pocl;
  }
  return true;
}

// Answers from Mem wherever PoCL's view differs: PoCL would report its own handles and reference
// count, and CL_MEM_USE_HOST_PTR for every buffer. Queries not listed go to PoCL unchanged.
cl_int mem_info(Mem* m, cl_mem_info param, size_t size, void* value, size_t* size_ret) {
  switch (param) {
    case CL_MEM_TYPE:
      return answer_value<cl_mem_object_type>(size, value, size_ret, m->type);
    case CL_MEM_FLAGS:
      return answer_value<cl_mem_flags>(size, value, size_ret, m->flags);
    case CL_MEM_SIZE:
      return answer_value<size_t>(size, value, size_ret, m->size);
    case CL_MEM_HOST_PTR:
      return answer_value<void*>(size, value, size_ret, m->host_ptr);
    case CL_MEM_REFERENCE_COUNT:
      return answer_value<cl_uint>(size, value, size_ret, m->h.refs.load());
    case CL_MEM_CONTEXT:
      return answer_value<cl_context>(size, value, size_ret, m->context);
    // The parent is handed out as the driver's own handle, or null for an object that stands
    // alone. No reference is added for the caller.
    case CL_MEM_ASSOCIATED_MEMOBJECT:
      return answer_value<cl_mem>(size, value, size_ret, reinterpret_cast<cl_mem>(m->parent));
    case CL_MEM_OFFSET:
      return answer_value<size_t>(size, value, size_ret, m->origin);
    case CL_MEM_USES_SVM_POINTER:
      return answer_value<cl_bool>(size, value, size_ret, CL_FALSE);
    case CL_MEM_PROPERTIES:
      // Creation accepts no properties, so the answer is a list of zero bytes.
      return answer(size, value, size_ret, nullptr, 0);
    default:
      return D()->clGetMemObjectInfo(m->pocl, param, size, value, size_ret);
  }
}

// Answers entirely from the stored description, because PoCL may hold another one: a 1D image
// buffer is a plain 1D image there. Dimensions the type does not have are reported as 0, whatever
// the program left in those fields.
cl_int image_info(Mem* m, cl_image_info param, size_t size, void* value, size_t* size_ret) {
  const cl_image_desc& d = m->desc;
  bool arrays = d.image_type == CL_MEM_OBJECT_IMAGE1D_ARRAY || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY;
  bool rows = d.image_type == CL_MEM_OBJECT_IMAGE2D || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY ||
              d.image_type == CL_MEM_OBJECT_IMAGE3D;
  switch (param) {
    case CL_IMAGE_FORMAT:
      return answer_value(size, value, size_ret, m->format);
    case CL_IMAGE_ELEMENT_SIZE:
      return answer_value<size_t>(size, value, size_ret, m->element_size);
    case CL_IMAGE_ROW_PITCH:
      return answer_value<size_t>(size, value, size_ret, d.image_row_pitch);
    case CL_IMAGE_SLICE_PITCH:
      return answer_value<size_t>(size, value, size_ret,
                                  arrays || d.image_type == CL_MEM_OBJECT_IMAGE3D ? d.image_slice_pitch : 0);
    case CL_IMAGE_WIDTH:
      return answer_value<size_t>(size, value, size_ret, d.image_width);
    case CL_IMAGE_HEIGHT:
      return answer_value<size_t>(size, value, size_ret, rows ? d.image_height : 0);
    case CL_IMAGE_DEPTH:
      return answer_value<size_t>(size, value, size_ret, d.image_type == CL_MEM_OBJECT_IMAGE3D ? d.image_depth : 0);
    case CL_IMAGE_ARRAY_SIZE:
      return answer_value<size_t>(size, value, size_ret, arrays ? d.image_array_size : 0);
    case CL_IMAGE_BUFFER:
      return answer_value<cl_mem>(size, value, size_ret, reinterpret_cast<cl_mem>(m->parent));
    case CL_IMAGE_NUM_MIP_LEVELS:
    case CL_IMAGE_NUM_SAMPLES:
      return answer_value<cl_uint>(size, value, size_ret, 0);
    default:
      return CL_INVALID_VALUE;
  }
}

}  // namespace adreno_cl

using namespace adreno_cl;

EXPORT cl_mem clCreateBuffer(cl_context ctx, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret) {
  return create_buffer(ctx, flags, size, host_ptr, errcode_ret);
}

EXPORT cl_mem clCreateBufferWithProperties(cl_context ctx, const cl_mem_properties* props, cl_mem_flags flags,
                                           size_t size, void* host_ptr, cl_int* errcode_ret) {
  // A list holding only its terminating zero counts as empty; a real property is refused.
  if (props && props[0] != 0) return set_error(errcode_ret, CL_INVALID_PROPERTY), nullptr;
  return create_buffer(ctx, flags, size, host_ptr, errcode_ret);
}

// Makes a window into an existing buffer. The new Mem has its own handle and PoCL object but
// shares the parent's bytes, so it owns no kgsl object and keeps the parent alive through a
// reference.
EXPORT cl_mem clCreateSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type type, const void* info,
                                cl_int* errcode_ret) {
  Mem* parent = as_mem(buffer);
  // OpenCL allows no sub-buffer of a sub-buffer, so a buffer that already has a parent is refused.
  if (parent == nullptr || parent->type != CL_MEM_OBJECT_BUFFER || parent->parent != nullptr) {
    return set_error(errcode_ret, CL_INVALID_MEM_OBJECT), nullptr;
  }
  if (type != CL_BUFFER_CREATE_TYPE_REGION || info == nullptr) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  // Host-pointer flags cannot be chosen for a sub-buffer; they are inherited below.
  if (flags & (kHostPtrFlags | CL_MEM_EXT_HOST_PTR_QCOM)) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  cl_int err = CL_SUCCESS;
  // PoCL checks the region against the parent, so this must succeed before the region is used for
  // pointer arithmetic.
  cl_mem pocl = D()->clCreateSubBuffer(parent->pocl, flags, type, info, &err);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  const auto* region = static_cast<const cl_buffer_region*>(info);
  // Access and host access come from the parent only where the caller gave none; the host-pointer
  // flags always come from it.
  cl_mem_flags inherited = (flags & kAccessFlags ? flags : flags | (parent->flags & kAccessFlags)) |
                           (parent->flags & kHostPtrFlags) |
                           (flags & kHostAccessFlags ? 0 : parent->flags & kHostAccessFlags);
  // A region with origin 1024 and size 512 gives a Mem whose host pointer lies 1024 bytes into the
  // parent and whose size is 512.
  Mem* m = new_mem(parent->context, pocl, CL_MEM_OBJECT_BUFFER, inherited, parent->host + region->origin, region->size);
  parent->h.refs++;
  m->parent = parent;
  m->origin = region->origin;
  // Over wrapped memory the program's pointer moves along with the origin; over driver memory
  // there is none to report.
  m->host_ptr = parent->flags & CL_MEM_USE_HOST_PTR ? parent->host + region->origin : nullptr;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

EXPORT cl_mem clCreateImage(cl_context ctx, cl_mem_flags flags, const cl_image_format* format,
                            const cl_image_desc* desc, void* host_ptr, cl_int* errcode_ret) {
  return create_image(ctx, flags, format, desc, host_ptr, errcode_ret);
}

EXPORT cl_mem clCreateImageWithProperties(cl_context ctx, const cl_mem_properties* props, cl_mem_flags flags,
                                          const cl_image_format* format, const cl_image_desc* desc, void* host_ptr,
                                          cl_int* errcode_ret) {
  // As for buffers, only an absent or empty property list is accepted.
  if (props && props[0] != 0) return set_error(errcode_ret, CL_INVALID_PROPERTY), nullptr;
  return create_image(ctx, flags, format, desc, host_ptr, errcode_ret);
}

// The older 2D call, turned into a description. The fields left at zero mean no buffer and no
// slice pitch, so it takes the same path and the same checks as clCreateImage.
EXPORT cl_mem clCreateImage2D(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, size_t width,
                              size_t height, size_t row_pitch, void* host_ptr, cl_int* errcode_ret) {
  cl_image_desc d = {};
  d.image_type = CL_MEM_OBJECT_IMAGE2D;
  d.image_width = width;
  d.image_height = height;
  d.image_row_pitch = row_pitch;
  return create_image(ctx, flags, format, &d, host_ptr, errcode_ret);
}

// The older 3D call; its depth becomes the slice count in image_extent, and a depth of zero is
// refused there like any other empty dimension.
EXPORT cl_mem clCreateImage3D(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, size_t width,
                              size_t height, size_t depth, size_t row_pitch, size_t slice_pitch, void* host_ptr,
                              cl_int* errcode_ret) {
  cl_image_desc d = {};
  d.image_type = CL_MEM_OBJECT_IMAGE3D;
  d.image_width = width;
  d.image_height = height;
  d.image_depth = depth;
  d.image_row_pitch = row_pitch;
  d.image_slice_pitch = slice_pitch;
  return create_image(ctx, flags, format, &d, host_ptr, errcode_ret);
}

EXPORT cl_int clGetSupportedImageFormats(cl_context ctx, cl_mem_flags flags, cl_mem_object_type type, cl_uint n,
                                         cl_image_format* formats, cl_uint* n_ret) {
  if (driver() == nullptr || ctx == nullptr) return CL_INVALID_CONTEXT;
  if (type == CL_MEM_OBJECT_IMAGE1D_BUFFER) type = CL_MEM_OBJECT_IMAGE1D;  // emulated over 1D images
  // The ION flag is removed because it is this driver's extension, not one of the standard flags
  // PoCL is asked about.
  return D()->clGetSupportedImageFormats(ctx, flags & ~CL_MEM_EXT_HOST_PTR_QCOM, type, n, formats, n_ret);
}

EXPORT cl_int clRetainMemObject(cl_mem mem) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  m->h.refs++;
  return CL_SUCCESS;
}

// Drops one reference. If sub-buffers or images still hold the object, the count stays above zero
// and its memory remains until the last of them is destroyed.
EXPORT cl_int clReleaseMemObject(cl_mem mem) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  if (--m->h.refs == 0) destroy_mem(m);
  return CL_SUCCESS;
}

EXPORT cl_int clGetMemObjectInfo(cl_mem mem, cl_mem_info param, size_t size, void* value, size_t* size_ret) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  return mem_info(m, param, size, value, size_ret);
}

EXPORT cl_int clGetImageInfo(cl_mem image, cl_image_info param, size_t size, void* value, size_t* size_ret) {
  Mem* m = as_mem(image);
  if (m == nullptr || !is_image_type(m->type)) return CL_INVALID_MEM_OBJECT;
  return image_info(m, param, size, value, size_ret);
}

// Adds a callback for destroy_mem to run. The list is created on first use, as few objects need
// one, and destroy_mem deletes it after the calls.
EXPORT cl_int clSetMemObjectDestructorCallback(cl_mem mem, void(CL_CALLBACK* notify)(cl_mem, void*), void* user_data) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  if (notify == nullptr) return CL_INVALID_VALUE;
  // The driver's mutex keeps two threads from creating the list twice or appending at the same
  // moment.
  std::lock_guard<std::mutex> lk(driver()->mu);
  if (m->callbacks == nullptr) m->callbacks = new std::vector<std::pair<void(CL_CALLBACK*)(cl_mem, void*), void*>>;
  m->callbacks->emplace_back(notify, user_data);
  return CL_SUCCESS;
}

// ---- Samplers -----------------------------------------------------------------------------------

namespace {

// PoCL makes the sampler; the driver counts the program's references, so that a handle that is
// not a live sampler is refused before PoCL would read it.
cl_sampler track_sampler(cl_sampler s) {
  // A null sampler means that PoCL refused it and has already stored the error, so nothing is
  // counted.
  if (s != nullptr) {
    std::lock_guard<std::mutex> lk(driver()->mu);
    driver()->sampler_refs[s] = 1;
  }
  return s;
}

}  // namespace

EXPORT cl_sampler clCreateSampler(cl_context ctx, cl_bool normalized, cl_addressing_mode addressing,
                                  cl_filter_mode filter, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return track_sampler(D()->clCreateSampler(ctx, normalized, addressing, filter, errcode_ret));
}
EXPORT cl_sampler clCreateSamplerWithProperties(cl_context ctx, const cl_sampler_properties* props,
                                                cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return track_sampler(D()->clCreateSamplerWithProperties(ctx, props, errcode_ret));
}
// Raises both the driver's count and PoCL's; clReleaseSampler lowers both, which keeps them in
// step.
EXPORT cl_int clRetainSampler(cl_sampler s) {
  if (!live_sampler(s)) return CL_INVALID_SAMPLER;
  {
    std::lock_guard<std::mutex> lk(driver()->mu);
    driver()->sampler_refs[s]++;
  }
  return D()->clRetainSampler(s);
}
// Drops one reference in the driver and one in PoCL. With the last one the sampler leaves the live
// set, and its device object, if it was ever given one, is destroyed.
EXPORT cl_int clReleaseSampler(cl_sampler s) {
  if (!live_sampler(s)) return CL_INVALID_SAMPLER;
  Driver* drv = driver();
  uint32_t device_id = 0;
  {
    std::lock_guard<std::mutex> lk(drv->mu);
    // The device id is taken out of the map under the lock, but the flush and the device request
    // wait until the lock is released.
    if (--drv->sampler_refs[s] == 0) {
      drv->sampler_refs.erase(s);
      auto it = drv->samplers.find(s);
      if (it != drv->samplers.end()) {
        device_id = it->second;
        drv->samplers.erase(it);
      }
    }
  }
  // Zero means that references remain or that the sampler never had a device object.
  if (device_id != 0) {
    flush_all(false);  // launches written with it keep it
    unregister(IOCTL_KGSL_EMU_OBJECT_DESTROY, device_id);
  }
  return D()->clReleaseSampler(s);
}
EXPORT cl_int clGetSamplerInfo(cl_sampler s, cl_sampler_info param, size_t size, void* value, size_t* size_ret) {
  if (!live_sampler(s)) return CL_INVALID_SAMPLER;
  // Answers with the driver's own count of the program's references, so references PoCL might hold
  // for itself do not show.
  if (param == CL_SAMPLER_REFERENCE_COUNT) {
    std::lock_guard<std::mutex> lk(driver()->mu);
    return answer_value<cl_uint>(size, value, size_ret, driver()->sampler_refs[s]);
  }
  return D()->clGetSamplerInfo(s, param, size, value, size_ret);
}

#include "neural/gnn_weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/checked.h"
#include "common/fmt.h"

namespace velmor {
namespace {

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

struct Param {
    std::string name;
    Matrix* matrix = nullptr;
    std::vector<float>* array = nullptr;

    std::vector<uint64_t> shape() const {
        if (matrix) {
            if (matrix->rows == 0 || matrix->cols == 0) return {0, 0};
            return {matrix->rows, matrix->cols};
        }
        return {array->size()};
    }
    std::span<float> values() const {
        if (matrix) return {matrix->data.data(), matrix->data.size()};
        return {array->data(), array->size()};
    }
};

// Model order: per layer w_message, b_message, w_update, b_update; then the
// readout's w1, b1, w2, b2.
std::vector<Param> params(GnnModel& m) {
    std::vector<Param> out;
    for (size_t i = 0; i < m.layers.size(); ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        MessagePassingLayer& L = m.layers[i];
        out.push_back({p + "w_message", &L.w_message, nullptr});
        out.push_back({p + "b_message", nullptr, &L.b_message});
        out.push_back({p + "w_update", &L.w_update, nullptr});
        out.push_back({p + "b_update", nullptr, &L.b_update});
    }
    EdgeReadout& R = m.edge_readout;
    out.push_back({"edge_readout.w1", &R.w1, nullptr});
    out.push_back({"edge_readout.b1", nullptr, &R.b1});
    out.push_back({"edge_readout.w2", &R.w2, nullptr});
    out.push_back({"edge_readout.b2", nullptr, &R.b2});
    return out;
}

WeightsError io_error(std::string text) { return {WeightsError::Kind::Io, "IO error: " + text}; }
WeightsError deserialize_error(const std::string& text) {
    return {WeightsError::Kind::Deserialize, "SafeTensors deserialization error: " + text};
}

// A read-only map of a whole file; an empty file maps to an empty span.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_) munmap(data_, size_);
    }

    std::optional<WeightsError> open(const std::string& path) {
        if (path.find('\0') != std::string::npos) return io_error(kNulInPath);
        // Non-blocking, so that a FIFO cannot stall the call; it then fails to map.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return io_error(os_error_text(errno));
        struct stat st;
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return io_error(os_error_text(err));
        }
        const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (size > 0) {
            void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                const int err = errno;
                ::close(fd);
                return io_error(os_error_text(err));
            }
            data_ = p;
            size_ = size;
        }
        ::close(fd);  // the map keeps the file's pages
        return std::nullopt;
    }

    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// One tensor of the expected shape, checked in the loader's order (name,
// shape, element type, alignment, length), narrowed to float32.
std::optional<WeightsError> read_f64_tensor(const SafeTensors& st, const std::string& name,
                                            const std::vector<uint64_t>& shape, std::vector<float>& out) {
    auto it = st.tensors.find(name);
    if (it == st.tensors.end()) return WeightsError{WeightsError::Kind::TensorNotFound, "Tensor not found: " + name};
    const TensorView& t = it->second;
    if (t.shape != shape)
        return WeightsError{WeightsError::Kind::ShapeMismatch, "Shape mismatch for '" + name + "': expected " +
                                                                   format_list(shape) + ", got " + format_list(t.shape)};
    if (t.dtype != "F64")
        return WeightsError{WeightsError::Kind::DtypeMismatch,
                            "Dtype mismatch for '" + name + "': expected F64, got " + t.dtype};
    const auto address = reinterpret_cast<uintptr_t>(t.data);
    if (address % 8 != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "Pointer 0x%jx is not 8-byte aligned for element type (alignment 8)",
                      static_cast<uintmax_t>(address));
        return deserialize_error(text);
    }
    if (t.nbytes % 8 != 0)
        return deserialize_error("Buffer length " + std::to_string(t.nbytes) + " is not a multiple of element size 8");
    out.resize(t.nbytes / 8);
    for (size_t i = 0; i < out.size(); ++i) {
        double v;
        std::memcpy(&v, t.data + 8 * i, 8);  // little-endian host
        out[i] = static_cast<float>(v);
    }
    return std::nullopt;
}

std::string parent_dir(const std::string& p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// Follows symbolic links (up to the system's limit) to the file that a
// write through `path` would change; a dangling link resolves to the target
// it names.
Result<std::string> resolve_target(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;
            return fail(os_error_text(errno));
        }
        if (!S_ISLNK(st.st_mode)) return p;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) return fail(os_error_text(errno));
        std::string link(buf.data(), static_cast<size_t>(n));
        p = (!link.empty() && link[0] == '/') ? link : parent_dir(p) + "/" + link;
    }
    return fail(os_error_text(ELOOP));
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes into an existing device, FIFO or socket, which a rename would
// replace by a regular file.  Non-blocking open: a FIFO without a reader is
// refused at once instead of stalling the call.
Status write_in_place(const std::string& target, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error_text(errno));
    int err = 0;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    if (!err && !write_all(fd, bytes.data(), bytes.size())) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) return fail(os_error_text(err));
    return {};
}

// Replaces the file at `path` with `bytes` in one rename, so readers see the
// old file or the new one and a failure leaves the old one in place.
Status write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path.empty()) return fail(os_error_text(ENOENT));
    struct stat st;
    // A device, FIFO or socket is written into, also behind a link that only
    // the kernel can follow (/dev/stdout names "pipe:[n]").
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return fail(os_error_text(errno));
        return write_in_place(path, bytes);
    }
    auto resolved = resolve_target(path);
    if (!resolved) return fail(resolved.error());
    const std::string target = *resolved;
    if (target.back() == '/') return fail(os_error_text(EISDIR));

    bool keep_mode = false;
    mode_t mode = 0;
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
        // Overwriting in place needs write permission on the file; so does replacing it.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(os_error_text(errno));
        if (!S_ISREG(st.st_mode)) return write_in_place(target, bytes);
        keep_mode = true;
        mode = st.st_mode & 07777;
    }

    static std::atomic<uint64_t> counter{0};
    const std::string dir = parent_dir(target);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "/.velmor-weights-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
        // 0666 less the umask, as a newly created file gets.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (fd < 0) return fail(os_error_text(EEXIST));

    int err = 0;
    // The replacement keeps the old file's owner where the process may set
    // it (a saver running as root must not take over a user's file); where it
    // may not, the file is the saver's, as any replaced file would be.  Before
    // the mode, since a change of owner clears set-id bits.
    if (keep_mode && (st.st_uid != geteuid() || st.st_gid != getegid())) (void)!fchown(fd, st.st_uid, st.st_gid);
    if (keep_mode && fchmod(fd, mode) != 0) err = errno;
    if (!err && !write_all(fd, bytes.data(), bytes.size())) err = errno;
    if (!err && fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        unlink(temp.c_str());
        return fail(os_error_text(err));
    }
    // Make the rename itself durable; the data is already on disk.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::vector<TensorEntry> gnn_weight_entries(const GnnModel& model) {
    std::vector<TensorEntry> entries;
    for (const Param& p : params(const_cast<GnnModel&>(model))) {
        TensorEntry t;
        t.name = p.name;
        t.shape = p.shape();
        if (!(t.shape.size() == 2 && t.shape[0] == 0)) {
            const auto v = p.values();
            t.values.assign(v.begin(), v.end());
        }
        entries.push_back(std::move(t));
    }
    return entries;
}

Status gnn_save_weights(const GnnModel& model, const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(kNulInPath);
    return write_file_replacing(path, serialize_safetensors(gnn_weight_entries(model)));
}

std::optional<WeightsError> gnn_load_weights(GnnModel& model, const std::string& path) {
    MappedFile file;
    if (auto err = file.open(path)) return err;
    auto st = parse_safetensors(file.bytes());
    if (!st) return deserialize_error(st.error());

    const std::vector<Param> ps = params(model);
    std::vector<std::vector<float>> staged(ps.size());
    for (size_t i = 0; i < ps.size(); ++i)
        if (auto err = read_f64_tensor(*st, ps[i].name, ps[i].shape(), staged[i])) return err;
    // Every tensor passed: commit all at once.
    for (size_t i = 0; i < ps.size(); ++i) {
        std::span<float> dst = ps[i].values();
        if (staged[i].size() == dst.size()) std::copy(staged[i].begin(), staged[i].end(), dst.begin());
    }
    return std::nullopt;
}

}  // namespace velmor

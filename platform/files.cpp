#include "files.hpp"

#include "failure.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Closes a file descriptor on every way out of the function that opened it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result, so that a failed close is not lost.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

[[noreturn]] void failFileOperation(std::string_view operation, const char* name, int error) {
    std::string text(operation);
    text += ' ';
    text += name;
    text += ": ";
    text += systemErrorText(error);
    fail(text);
}

constexpr std::size_t readChunk = 1 << 20;

} // namespace

Buffer readFile(const char* name) {
    FileDescriptor file(::open(name, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) failFileOperation("open", name, errno);

    Buffer contents;
    // The size the file claims is only a hint: one byte more lets the final read see the end
    // without growing the buffer.
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        contents.reserveExactly(static_cast<std::size_t>(status.st_size) + 1);
    }
    for (;;) {
        std::size_t room = contents.capacity() - contents.size();
        if (room == 0) room = readChunk;
        char* tail = contents.prepare(room);
        const ssize_t count = ::read(file.get(), tail, contents.capacity() - contents.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            failFileOperation("read", name, errno);
        }
        if (count == 0) break;
        contents.commit(static_cast<std::size_t>(count));
    }
    return contents;
}

void writeFile(const char* name, std::string_view bytes) {
    FileDescriptor file(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0) failFileOperation("open", name, errno);
    while (!bytes.empty()) {
        const ssize_t count = ::write(file.get(), bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            failFileOperation("write", name, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (file.close() != 0 && errno != EINTR) failFileOperation("close", name, errno);
}

void writeStandardOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

} // namespace platform

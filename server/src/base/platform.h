// What differs between Linux and Windows, in one place: the socket headers
// and calls, the heap tuning, and how the server learns that it is to stop
// or read its configuration again. Everything else is written once.
//
// Linux: the stop requests are SIGINT and SIGTERM, reload is SIGHUP, all
// three blocked in every thread and taken by wait_for_request alone.
// Windows: a console control handler turns Ctrl-C and Ctrl-Break into
// interrupt, and closing the console, logging off or shutting down into
// terminate. The handler waits until the server has stopped, since Windows
// ends the process once a handler of those last three returns. Run as a
// service there is no console: the service control handler (ops/service)
// posts stop and reload requests with post_request, and the console handler
// is not installed, since a service's would also be told of every user's
// logoff.
#ifndef VORLUME_SERVER_BASE_PLATFORM_H
#define VORLUME_SERVER_BASE_PLATFORM_H

#if defined(_WIN32)
#include <fcntl.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <ctime>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
// Sockets and files are not inherited by child processes unless asked for.
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
inline struct tm *gmtime_r(const time_t *t, struct tm *out) { return gmtime_s(out, t) == 0 ? out : nullptr; }
#endif

// The format checks of printf-like functions. The Windows build uses
// mingw's own C99 printf (__USE_MINGW_ANSI_STDIO), which reads %zu and
// %lld as glibc does; the compiler checks against it as gnu_printf.
#if defined(__MINGW32__)
#define VS_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VS_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace vs {

// Makes a reader-writer lock let a waiting writer in before readers that
// come after it: glibc's writer-preferring kind. winpthreads (Windows) has
// no kinds, and its lock is left as it is.
inline void rwlock_prefer_writers(pthread_rwlockattr_t *attr) {
#if defined(__GLIBC__)
    pthread_rwlockattr_setkind_np(attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#else
    (void)attr;
#endif
}

// The command line as UTF-8 texts: argv itself on Linux; on Windows the
// process's UTF-16 command line converted, since argv there is in the ANSI
// code page, where a path of other characters cannot be written.
std::vector<std::string> platform_arguments(int argc, char **argv);

// Before anything else in main: sockets ready (Winsock started), the heap
// tuned for many connection threads, the stop and reload requests caught
// so that only wait_for_request sees them; service: run by the Windows
// service control manager, without a console. On failure error says why.
bool platform_start(bool service, std::string *error);

enum class Request { interrupt, terminate, reload };

// A request from elsewhere than the console or a signal: the Windows
// service control handler's stop, shutdown and reload. name is what the
// event log calls it ("service stop"). Any thread; returns at once.
void post_request(Request r, const char *name);

// Blocks until a stop or reload request arrives.
Request wait_for_request();

// "SIGINT", "SIGTERM" or "SIGHUP"; on Windows the console event's name.
const char *request_name(Request r);

// Called last in main, once the server has stopped: lets a waiting console
// handler return.
void platform_stopped();

void close_socket(int fd);

#if defined(_WIN32)
// UTF-8 to UTF-16 and back, for the wide-character calls of Windows.
std::wstring widen(const std::string &utf8);
std::string narrow(const wchar_t *utf16);
// The text of a Windows error code (GetLastError), without its final period.
std::string system_error_text(unsigned long code);
#endif

// The error of the last socket call, as text.
std::string socket_error();

// ------------------------------------------------------------------ files
// The data directory's file calls, written once for both systems. Paths are
// UTF-8, with '/' between their parts (Windows takes it too; there they
// are converted to UTF-16 for the wide-character calls). A file is an int
// descriptor on both: on Windows a C runtime descriptor over the file's
// handle, opened with every sharing mode, so that another open, a rename
// or a delete works on an open file as it does on POSIX. A call that fails
// returns false or -1 with the reason in errno, on Windows the POSIX code
// of the system's error (ENOSPC for a full disk, EROFS, EACCES, ENOENT,
// EEXIST, ...), so the callers' messages read the same on both.
//
// Durability: sync_file is fdatasync or FlushFileBuffers; rename_file
// replaces its target (MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH, which returns once the rename is on the disk);
// sync_dir fsyncs a folder on POSIX and is nothing on Windows, whose file
// systems journal the folder entries themselves (NTFS) and have no call for it.
namespace fs {

// What a path is, and the text a refusal gives for each kind but regular.
enum class Kind { regular, directory, link, fifo, socket, other };
const char *kind_text(Kind kind);

// A file's identity: device and inode, or volume serial number and file
// index. Equal for the same file whatever path reached it.
struct FileId {
    uint64_t volume = 0, index = 0;
    bool operator==(const FileId &) const = default;
};
bool path_id(const std::string &path, FileId *id, uint64_t *size = nullptr);  // follows links
bool fd_id(int fd, FileId *id, uint64_t *size = nullptr);

// True also when the folder exists already.
bool make_dir(const std::string &path);
// A folder open for its identity, its lock and (POSIX) its fsync; on
// Windows held without delete sharing, so it cannot be renamed or removed
// while open.
int open_dir(const std::string &path);
// An exclusive lock on the open file or folder, refused at once (errno
// EWOULDBLOCK) when another holder has it; let go when fd is closed. POSIX:
// for a file, a write lock (fcntl), which only a descriptor open for writing
// can take, with *holder the process holding it when refused (0 when the
// system does not say), and flock as well; for a folder flock, which any
// process that can read it can take. Windows: for a file LockFileEx of one
// byte far past the end, so its contents stay readable to others (*holder:
// the pid written in it, while a process of that pid runs); for a
// folder, which Windows cannot lock, a mutex named after the folder's
// identity in the global namespace, so servers of every session meet, and
// deleting a file lets none past.
bool try_lock(int fd, unsigned long *holder = nullptr);
// Makes the open file readable and writable by its owner only (POSIX).
bool owner_only(int fd);

// A regular file, not followed if it is a link and never waited on (a FIFO);
// -1 with why ("is a directory", or errno's text) otherwise. create: open
// for reading and writing, made if missing; otherwise for reading.
int open_regular(const std::string &path, bool create, uint64_t *size, std::string *why);
// A new file for writing, not through a link: exclusive refuses an
// existing one (EEXIST); otherwise an existing one is emptied.
int create_file(const std::string &path, bool exclusive);
// Appends: every file here is written front to back, so each write goes
// to the file's end (after cut_file, the new end).
bool write_all(int fd, const char *data, size_t n);
// Up to n bytes from the start of the regular file at path.
bool read_head(const std::string &path, size_t n, std::string *out);
bool sync_file(int fd);
bool cut_file(int fd, uint64_t size);
bool cut_path(const std::string &path, uint64_t size);
bool sync_dir(const std::string &path);
bool remove_file(const std::string &path);
bool rename_file(const std::string &from, const std::string &to);
// The size of what is at path, not following a link; 0 when nothing is.
uint64_t file_size(const std::string &path);
// Bytes a writer may still use on the folder's file system (UINT64_MAX
// when unknown).
uint64_t free_bytes(const std::string &dir);
void close_fd(int fd);

struct Entry {
    std::string name;
    Kind kind;
};
// The folder's entries but "." and "..", unsorted; empty when it cannot
// be read.
std::vector<Entry> read_dir(const std::string &dir);

// The paths a pattern names (*, ? and [...] in any of its parts), sorted;
// false when it cannot be read. glob(3) on POSIX; on Windows the parts are
// matched folder by folder, either slash separating them.
bool glob_paths(const std::string &pattern, std::vector<std::string> *out);

// This process's id, as the lock file records it.
unsigned long process_id();

// A file mapped read-only: the page cache holds it, never the heap, so a
// file of any size costs address space only. On Windows a mapped file
// cannot be cut or replaced, so the mapping ends before either.
class Mapped {
  public:
    Mapped(int fd, uint64_t size);
    ~Mapped();
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    bool failed() const { return failed_; }
    std::string_view view() const { return {data_ ? data_ : "", size_}; }

  private:
    const char *data_ = nullptr;
    size_t size_ = 0;
    void *mapping_ = nullptr;  // Windows: the mapping object's handle
    bool failed_ = false;
};

// Whether the mapped file holds only zero bytes from pos on; on POSIX it
// hops over holes, so a sparse file of 100 GB answers at once.
bool zeros_after(int fd, std::string_view data, uint64_t pos);

}  // namespace fs

}  // namespace vs

#endif

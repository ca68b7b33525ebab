// The file calls of platform.h: POSIX first, then Windows.
#include "base/platform.h"

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

namespace vs::fs {

// Carries the server's file operations for both systems, as free functions plus the Mapped view,
// compiled from a POSIX half or a Windows half chosen by _WIN32. Opening yields an int descriptor,
// which the locking, writing, cutting, syncing and mapping calls take and close_fd ends. Reasons
// for failure travel in errno; the Windows half translates GetLastError into POSIX codes for that.
// Its folder locks live in a shared map keyed by descriptor, so a locked folder must be closed
// with close_fd, not _close. To replace a file durably, call write_all, sync_file, rename_file and
// then sync_dir, in that order.
const char *kind_text(Kind kind) {
    switch (kind) {
    case Kind::regular: return "is a regular file";
    case Kind::directory: return "is a directory";
    case Kind::link: return "is a symbolic link";
    case Kind::fifo: return "is a FIFO";
    case Kind::socket: return "is a socket";
    case Kind::other: break;
    }
    return "is not a regular file";
}

#if !defined(_WIN32)

namespace {

// Reports a link only for a mode that came from lstat, as in read_dir; stat and fstat describe the
// target or the open file instead.
Kind kind_of(mode_t mode) {
    return S_ISREG(mode)    ? Kind::regular
           : S_ISDIR(mode)  ? Kind::directory
           : S_ISLNK(mode)  ? Kind::link
           : S_ISFIFO(mode) ? Kind::fifo
           : S_ISSOCK(mode) ? Kind::socket
                            : Kind::other;
}

// Both numbers are needed, since inode numbers repeat from one file system to another.
FileId id_of(const struct stat &st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// On failure neither output is written, so a caller must test the result before it uses them.
bool path_id(const std::string &p, FileId *id, uint64_t *size) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return false;
    *id = id_of(st);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Describes the file the descriptor holds, even after its path was renamed or removed. Comparing
// the result with path_id's tells whether a path still leads to the file that was opened.
bool fd_id(int fd, FileId *id, uint64_t *size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *id = id_of(st);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Makes the last part of the path only; a missing parent fails with ENOENT. The mode 0755 is
// further narrowed by the process's umask.
bool make_dir(const std::string &p) { return mkdir(p.c_str(), 0755) == 0 || errno == EEXIST; }

// O_DIRECTORY makes anything but a folder fail with ENOTDIR instead of handing back a descriptor
// of the wrong kind.
int open_dir(const std::string &p) { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Takes two locks on a regular file, as each covers what the other does not: the fcntl lock can
// name its holder but never conflicts within one process, while flock belongs to the open file, so
// a second open in this same process is refused too. Folders skip the first step, which needs a
// descriptor open for writing.
bool try_lock(int fd, unsigned long *holder) {
    if (holder) *holder = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        // A zeroed l_start and l_len mean the whole file, however far it grows later.
        struct flock want {};
        want.l_type = F_WRLCK;
        want.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &want) != 0) {
            // POSIX lets a system report a conflicting lock with either code; any other error is a
            // real failure and keeps its own errno.
            if (errno != EACCES && errno != EAGAIN) return false;
            struct flock held {};
            held.l_type = F_WRLCK;
            held.l_whence = SEEK_SET;
            // Asks who stood in the way. The holder may have let go since the refusal, which gives
            // F_UNLCK, and a lock not tied to a process has no positive pid; in both cases *holder
            // stays 0.
            if (holder && fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0)
                *holder = static_cast<unsigned long>(held.l_pid);
            // Set last, because F_GETLK may have changed errno and callers look for this one code.
            errno = EWOULDBLOCK;
            return false;
        }
    }
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Clears the group and other bits and keeps the owner's: 0644 has 044 in the masked part, so it
// becomes 0600. A file already private is left alone, so the call then succeeds even for a process
// that could not change its mode.
bool owner_only(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return (st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0;
}

int open_regular(const std::string &p, bool create, uint64_t *size, std::string *why) {
    int flags = create ? O_RDWR | O_CREAT : O_RDONLY;
    // O_NOFOLLOW fails with ELOOP on a link in the last part of the path; links in its folders are
    // still followed. O_NONBLOCK keeps the open of a FIFO from waiting for its other end, so that
    // the check below can refuse it.
    int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = errno == ELOOP    ? kind_text(Kind::link)
               : errno == EISDIR ? kind_text(Kind::directory)
                                 : strerror(errno);
        return -1;
    }
    struct stat st;
    // Checks the opened descriptor, not the path, so what is judged is what will be read even if
    // the path changes meanwhile. A folder opened for reading gets this far, since only an open
    // for writing gives EISDIR.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = fstat(fd, &st) != 0 ? strerror(errno) : kind_text(kind_of(st.st_mode));
        ::close(fd);
        return -1;
    }
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// O_APPEND moves each write to the file's end, so after cut_file the next write_all continues at
// the new end without a seek.
int create_file(const std::string &p, bool exclusive) {
    return ::open(p.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_APPEND | (exclusive ? O_EXCL : O_TRUNC), 0644);
}

// Loops because write may take fewer bytes than it was given. On false some of the data may
// already be in the file, and how much is not reported, so a caller that needs whole records must
// know the length from before.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        // A signal that came before anything was written; nothing is lost by trying again.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        // Without this a write that keeps taking nothing would loop forever; write sets no errno
        // for it, so one is supplied.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// False means the file could not be opened as a regular file. A failed read gives true with an
// empty text, and a file shorter than n gives what it has: n = 16 on a file of 5 bytes yields 5.
bool read_head(const std::string &p, size_t n, std::string *out) {
    std::string why;
    uint64_t size;
    int fd = open_regular(p, false, &size, &why);
    if (fd < 0) return false;
    out->assign(static_cast<size_t>(std::min<uint64_t>(n, size)), '\0');
    // Reads at offset 0 without using or moving the file position; the resize after it drops the
    // bytes that did not arrive.
    ssize_t r = pread(fd, out->data(), out->size(), 0);
    out->resize(r > 0 ? static_cast<size_t>(r) : 0);
    ::close(fd);
    return true;
}

// Flushes the data and the metadata needed to read it back, such as a changed size, but may leave
// out timestamps. The file's name in its folder is sync_dir's concern.
bool sync_file(int fd) { return fdatasync(fd) == 0; }

// A size beyond the end lengthens the file with zero bytes instead of cutting it.
bool cut_file(int fd, uint64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool cut_path(const std::string &p, uint64_t size) { return truncate(p.c_str(), static_cast<off_t>(size)) == 0; }

// Makes creations, renames and removals in the folder durable; syncing a file alone does not
// promise that its name survives a crash.
bool sync_dir(const std::string &dir) {
    int fd = open_dir(dir);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Removes the name only: descriptors and mappings already open keep the contents until they are
// closed.
bool remove_file(const std::string &p) { return unlink(p.c_str()) == 0; }

// Replaces the target in one step, so a reader opening it finds the old file or the new one. Both
// paths must be on the same file system, or it fails with EXDEV.
bool rename_file(const std::string &from, const std::string &to) { return rename(from.c_str(), to.c_str()) == 0; }

// A failure of any kind also gives 0, so the result cannot tell an empty file from a missing one.
uint64_t file_size(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t free_bytes(const std::string &dir) {
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) != 0) return UINT64_MAX;
    // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000. The cast comes first so that the product is computed in
    // 64 bits.
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// Accepts a negative descriptor, so a caller can pass on the result of a failed open.
void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

std::vector<Entry> read_dir(const std::string &dir) {
    std::vector<Entry> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            struct stat st;
            std::string name = e->d_name;
            // lstat keeps links visible as links. An entry removed between readdir and lstat is
            // left out, as its kind can no longer be told.
            if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &st) != 0) continue;
            out.push_back({std::move(name), kind_of(st.st_mode)});
        }
        closedir(d);
    }
    return out;
}

bool glob_paths(const std::string &pattern, std::vector<std::string> *out) {
    out->clear();
    glob_t g{};
    // Without GLOB_NOSORT the matches come back sorted. No error callback and no GLOB_ERR are
    // given, so folders that cannot be read are passed over.
    int rc = glob(pattern.c_str(), 0, nullptr, &g);
    if (rc == 0)
        for (size_t i = 0; i < g.gl_pathc; i++) out->emplace_back(g.gl_pathv[i]);
    globfree(&g);
    // A pattern that matches nothing is a success with an empty list; false is left for glob's
    // other results, such as running out of memory.
    return rc == 0 || rc == GLOB_NOMATCH;
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

// On failure sets failed_ and errno and leaves the view empty. The mapping outlives fd, which may
// be closed afterwards, but a view must not outlive its Mapped, and touching pages past the end of
// a file cut meanwhile raises SIGBUS.
Mapped::Mapped(int fd, uint64_t size) {
    // mmap refuses a length of 0, so an empty file is a success with no mapping and an empty view.
    if (size == 0) return;
    // Can be true only where size_t is narrower than 64 bits; there the cast below would map a
    // wrong, smaller length.
    if (size > SIZE_MAX) {
        errno = EFBIG;
        failed_ = true;
        return;
    }
    void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        failed_ = true;
        return;
    }
    // Only a hint to read ahead, so its result does not matter.
    madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
    data_ = static_cast<const char *>(p);
    size_ = static_cast<size_t>(size);
}

Mapped::~Mapped() {
    if (data_) munmap(const_cast<char *>(data_), size_);
}

// Walks from one stretch of data to the next with SEEK_DATA and SEEK_HOLE and reads only those.
// With data at 0 to 4096 and a hole up to 1 GB, pos = 4096 finds no further data and answers true
// without touching a page.
bool zeros_after(int fd, std::string_view data, uint64_t pos) {
    while (pos < data.size()) {
        off_t from = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        // ENXIO means that only a hole is left up to the end. Any other error, as from a file
        // system without SEEK_DATA, falls back to reading every byte from pos on.
        if (from < 0) return errno == ENXIO || data.find_first_not_of('\0', pos) == std::string_view::npos;
        off_t to = lseek(fd, from, SEEK_HOLE);
        // Clamped to the mapped length, since the file may have grown after it was mapped; without
        // a known hole the rest counts as data.
        const uint64_t end = to < 0 ? data.size() : std::min<uint64_t>(static_cast<uint64_t>(to), data.size());
        if (static_cast<uint64_t>(from) >= end) return true;
        const std::string_view part = data.substr(static_cast<size_t>(from), static_cast<size_t>(end - from));
        if (part.find_first_not_of('\0') != std::string_view::npos) return false;
        // Moves past the stretch just checked. end is greater than from, which is at least pos, so
        // each round advances and the loop ends.
        pos = end;
    }
    return true;
}

#else  // Windows

namespace {

// Sharing delete as well is what lets a file be renamed or removed while a descriptor is open on
// it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The lock's byte: far past any end, so reading and writing the file are
// never refused for it (Windows locks are mandatory).
constexpr DWORD kLockOffsetHigh = 0x40000000;

// The mutexes that lock folders, by the folder's descriptor.
std::mutex g_folder_locks_mu;
// An entry's handle keeps its named mutex in existence, and that existence is the lock. try_lock
// adds entries and close_fd takes them out.
std::map<int, HANDLE> g_folder_locks;

// The POSIX code of a Windows error, for the messages strerror writes.
struct ErrorCode {
    DWORD win;
    int posix;
};
const ErrorCode kErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_LOCK_VIOLATION, EWOULDBLOCK},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_USER_MAPPED_FILE, EBUSY},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
};

// Sets errno from GetLastError; returns false, for `return fail();`.
bool fail() {
    DWORD e = GetLastError();
    errno = EIO;
    for (const ErrorCode &c : kErrors)
        if (c.win == e) errno = c.posix;
    return false;
}

// The handle stays the descriptor's: it is not to be closed by itself, as _close does that.
HANDLE handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A descriptor over the handle, or -1 (the handle closed) with errno set.
int descriptor(HANDLE h, int flags) {
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// The reparse flag is tested first because a link to a folder carries the directory flag too. Any
// reparse point counts as a link, junctions included.
Kind kind_of(DWORD attributes) {
    return attributes & FILE_ATTRIBUTE_REPARSE_POINT ? Kind::link
           : attributes & FILE_ATTRIBUTE_DIRECTORY   ? Kind::directory
           : attributes & FILE_ATTRIBUTE_DEVICE      ? Kind::other
                                                     : Kind::regular;
}

bool info_of(HANDLE h, FileId *id, uint64_t *size, Kind *kind = nullptr) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return fail();
    *id = {info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
    if (size) *size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    // Attributes describe a kind only for files on a disk; a pipe or console handle is reported as
    // other.
    if (kind) *kind = GetFileType(h) == FILE_TYPE_DISK ? kind_of(info.dwFileAttributes) : Kind::other;
    return true;
}

}  // namespace

bool path_id(const std::string &p, FileId *id, uint64_t *size) {
    // Backup semantics open folders too; no access is asked for.
    HANDLE h = CreateFileW(widen(p).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail();
    bool ok = info_of(h, id, size);
    CloseHandle(h);
    return ok;
}

bool fd_id(int fd, FileId *id, uint64_t *size) { return info_of(handle(fd), id, size); }

bool make_dir(const std::string &p) {
    if (CreateDirectoryW(widen(p).c_str(), nullptr)) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        errno = EEXIST;
        return true;
    }
    // A part of the path that is a file reads as "not found" on Windows;
    // POSIX says what it is.
    if (GetLastError() == ERROR_PATH_NOT_FOUND) {
        // Goes up the path to the nearest part that exists. For C:/data/log/x with C:/data a file,
        // C:/data/log has no attributes, then C:/data answers as no folder, giving ENOTDIR; were
        // it a folder, the missing log would give ENOENT.
        for (size_t cut = p.find_last_of("/\\"); cut != std::string::npos && cut > 0;
             cut = p.find_last_of("/\\", cut - 1)) {
            DWORD a = GetFileAttributesW(widen(p.substr(0, cut)).c_str());
            if (a == INVALID_FILE_ATTRIBUTES) continue;
            errno = a & FILE_ATTRIBUTE_DIRECTORY ? ENOENT : ENOTDIR;
            return false;
        }
    }
    return fail();
}

int open_dir(const std::string &p) {
    // Leaves out FILE_SHARE_DELETE, unlike the file opens, which is what pins the folder in place
    // while the descriptor lives.
    return descriptor(CreateFileW(widen(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                      _O_RDONLY);
}

bool owner_only(int) { return true; }

bool try_lock(int fd, unsigned long *holder) {
    if (holder) *holder = 0;
    HANDLE h = handle(fd);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return fail();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        wchar_t name[96];
        // Built from the folder's identity, so two servers that reach it by different paths arrive
        // at the same name.
        swprintf(name, 96, L"Global\\vorlume-data-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
                 info.nFileIndexHigh, info.nFileIndexLow);
        // Never owned by a thread (FALSE): the name existing at all is the lock, so any thread may
        // release it by closing the handle, and Windows does so when the process ends.
        HANDLE m = CreateMutexW(nullptr, FALSE, name);
        // Another user's mutex is refused to this one: held all the same.
        if (m && GetLastError() == ERROR_ALREADY_EXISTS) CloseHandle(m);
        if (!m || GetLastError() == ERROR_ALREADY_EXISTS) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::lock_guard<std::mutex> lock(g_folder_locks_mu);
        g_folder_locks[fd] = m;
        return true;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    // Locks one byte at offset 2^62 (0x40000000 in the high half). The pid at the start of the
    // file lies outside it, so a refused process can still read it below.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    fail();
    // Windows does not say who holds it: the pid its holder wrote is named
    // only while a process of that pid runs.
    char text[24] = {};
    DWORD got = 0;
    OVERLAPPED start{};
    if (holder && ReadFile(h, text, sizeof text - 1, &got, &start)) {
        const unsigned long pid = strtoul(text, nullptr, 10);
        HANDLE p = pid ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)) : nullptr;
        DWORD code = 0;
        if (p && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE) *holder = pid;
        if (p) CloseHandle(p);
    }
    errno = EWOULDBLOCK;
    return false;
}

int open_regular(const std::string &p, bool create, uint64_t *size, std::string *why) {
    // Opens a link itself instead of its target, and folders too, so that the check below can name
    // what was found instead of reporting a plain refusal.
    HANDLE h = CreateFileW(widen(p).c_str(), create ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, kShareAll,
                           nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        *why = strerror(errno);
        return -1;
    }
    FileId id;
    Kind kind = Kind::other;
    if (!info_of(h, &id, size, &kind) || kind != Kind::regular) {
        *why = kind != Kind::regular ? kind_text(kind) : strerror(errno);
        CloseHandle(h);
        errno = EINVAL;
        return -1;
    }
    // _O_BINARY keeps the C runtime from translating line ends on this descriptor.
    int fd = descriptor(h, create ? _O_RDWR | _O_BINARY : _O_RDONLY | _O_BINARY);
    if (fd < 0) *why = strerror(errno);
    return fd;
}

int create_file(const std::string &p, bool exclusive) {
    // Not through a link: one at the path is refused as existing, or
    // replaced by the file, as O_NOFOLLOW with O_EXCL or O_TRUNC would not
    // write through it either.
    DWORD a = GetFileAttributesW(widen(p).c_str());
    // A link found when the caller is not exclusive gets ELOOP, the code O_NOFOLLOW gives on
    // POSIX. With exclusive, CREATE_NEW refuses whatever is at the path.
    if (!exclusive && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = ELOOP;
        return -1;
    }
    return descriptor(CreateFileW(widen(p).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  exclusive ? CREATE_NEW : CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                      _O_RDWR | _O_BINARY);
}

bool write_all(int fd, const char *p, size_t n) {
    HANDLE h = handle(fd);
    LARGE_INTEGER zero{};
    // Moves to the end once per call, standing in for O_APPEND. The position belongs to the open
    // file, so two threads must not write through one descriptor at the same time.
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return fail();
    while (n > 0) {
        // WriteFile counts in 32 bits, so a large buffer goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three writes when each is complete.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), wrote = 0;
        if (!WriteFile(h, p, chunk, &wrote, nullptr)) return fail();
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        p += wrote;
        n -= wrote;
    }
    return true;
}

bool read_head(const std::string &p, size_t n, std::string *out) {
    std::string why;
    uint64_t size = 0;
    int fd = open_regular(p, false, &size, &why);
    if (fd < 0) return false;
    // Capped at 1 GiB as well, so the length fits the DWORD that ReadFile takes.
    out->assign(static_cast<size_t>(std::min<uint64_t>({n, size, 1u << 30})), '\0');
    DWORD got = 0;
    OVERLAPPED at{};  // from the start, whatever the file pointer
    if (!ReadFile(handle(fd), out->data(), static_cast<DWORD>(out->size()), &got, &at)) got = 0;
    out->resize(got);
    _close(fd);
    return true;
}

bool sync_file(int fd) { return FlushFileBuffers(handle(fd)) ? true : fail(); }

bool cut_file(int fd, uint64_t size) {
    HANDLE h = handle(fd);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts at the file position, so the seek has to come first. It leaves the
    // position at the new end.
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return fail();
    return true;
}

bool cut_path(const std::string &p, uint64_t size) {
    HANDLE h = CreateFileW(widen(p).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail();
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    // fail() runs before CloseHandle, which could otherwise replace the error to be reported.
    bool ok = (SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h)) || fail();
    CloseHandle(h);
    return ok;
}

bool sync_dir(const std::string &) { return true; }

bool remove_file(const std::string &p) { return DeleteFileW(widen(p).c_str()) ? true : fail(); }

bool rename_file(const std::string &from, const std::string &to) {
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? true
               : fail();
}

uint64_t file_size(const std::string &p) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(widen(p).c_str(), GetFileExInfoStandard, &a)) return 0;
    return uint64_t{a.nFileSizeHigh} << 32 | a.nFileSizeLow;
}

uint64_t free_bytes(const std::string &dir) {
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExW(widen(dir).c_str(), &avail, nullptr, nullptr)) return UINT64_MAX;
    return avail.QuadPart;
}

void close_fd(int fd) {
    if (fd < 0) return;
    {
        // The lock entry goes before the descriptor is closed: once _close frees the number,
        // another thread could be given it and lock a folder under it, and erasing then would drop
        // that new lock.
        std::lock_guard<std::mutex> lock(g_folder_locks_mu);
        auto it = g_folder_locks.find(fd);
        if (it != g_folder_locks.end()) {
            CloseHandle(it->second);
            g_folder_locks.erase(it);
        }
    }
    _close(fd);
}

std::vector<Entry> read_dir(const std::string &dir) {
    std::vector<Entry> out;
    WIN32_FIND_DATAW e;
    HANDLE h = FindFirstFileW(widen(dir + "/*").c_str(), &e);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::string name = narrow(e.cFileName);
        // The kind comes from the listing itself, with no second call for each entry.
        if (name != "." && name != "..") out.push_back({std::move(name), kind_of(e.dwFileAttributes)});
    } while (FindNextFileW(h, &e));
    FindClose(h);
    return out;
}

namespace {

// One part of a pattern against one name: * any run, ? one character,
// [abc], [a-z] and [!...] or [^...] one of a set (bytes, as Go matches them
// on the UTF-8 text).
bool part_matches(std::string_view pat, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            resume = n;
            continue;
        }
        if (p < pat.size() && pat[p] == '[') {
            size_t q = p + 1;
            bool negate = q < pat.size() && (pat[q] == '!' || pat[q] == '^');
            if (negate) q++;
            bool hit = false, closed = false;
            for (bool first = true; q < pat.size(); first = false) {
                // A ] in first place, also after ! or ^, is a member of the set: []a] matches ] or
                // a.
                if (pat[q] == ']' && !first) {
                    closed = true;
                    q++;
                    break;
                }
                char lo = pat[q], hi = lo;
                // A - just before the closing ] is an ordinary member, so [a-] matches a or -.
                if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
                    hi = pat[q + 2];
                    q += 3;
                } else {
                    q++;
                }
                if (name[n] >= lo && name[n] <= hi) hit = true;
            }
            // A set that is never closed matches nothing, not even a literal [, and goes on to the
            // star's retry like any mismatch.
            if (closed && hit != negate) {
                p = q;
                n++;
                continue;
            }
        } else if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
            p++;
            n++;
            continue;
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        n = ++resume;
    }
    while (p < pat.size() && pat[p] == '*') p++;
    return p == pat.size();
}

}  // namespace

bool glob_paths(const std::string &pattern, std::vector<std::string> *out) {
    out->clear();
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    const char sep = pattern.find('\\') == std::string::npos && pattern.find('/') != std::string::npos ? '/'
                                                                                                       : '\\';
    // The root the parts hang from: a drive and the separators after it.
    size_t at = pattern.size() >= 2 && pattern[1] == ':' ? 2 : 0;
    while (at < pattern.size() && is_sep(pattern[at])) at++;
    std::vector<std::string> paths{pattern.substr(0, at)};
    while (at < pattern.size()) {
        size_t end = at;
        while (end < pattern.size() && !is_sep(pattern[end])) end++;
        const std::string part = pattern.substr(at, end - at);
        at = end;
        while (at < pattern.size() && is_sep(pattern[at])) at++;
        if (part.empty()) continue;
        const bool last = at >= pattern.size();
        std::vector<std::string> next;
        for (const std::string &prefix : paths) {
            // No separator is added after a bare drive: C:x is relative to that drive's current
            // folder, while C:/x starts at its root.
            const std::string head = prefix.empty() || is_sep(prefix.back()) || prefix.back() == ':'
                                         ? prefix
                                         : prefix + sep;
            // A part without wildcards is looked up directly, so its folder need not be listable.
            // Parts before the last must be folders to be followed.
            if (part.find_first_of("*?[") == std::string::npos) {
                DWORD a = GetFileAttributesW(widen(head + part).c_str());
                if (a != INVALID_FILE_ATTRIBUTES && (last || (a & FILE_ATTRIBUTE_DIRECTORY)))
                    next.push_back(head + part);
                continue;
            }
            for (const Entry &e : read_dir(prefix.empty() ? "." : prefix))
                if (part_matches(part, e.name) && (last || e.kind == Kind::directory))
                    next.push_back(head + e.name);
        }
        paths = std::move(next);
    }
    std::sort(paths.begin(), paths.end());
    *out = std::move(paths);
    return true;
}

unsigned long process_id() { return GetCurrentProcessId(); }

Mapped::Mapped(int fd, uint64_t size) {
    if (size == 0) return;
    if (size > SIZE_MAX) {
        errno = EFBIG;
        failed_ = true;
        return;
    }
    // Sizes of 0 mean the file's current length; the view then covers only the size given.
    HANDLE m = CreateFileMappingW(handle(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    void *p = m ? MapViewOfFile(m, FILE_MAP_READ, 0, 0, static_cast<size_t>(size)) : nullptr;
    if (!p) {
        // Records the reason before CloseHandle can change it.
        fail();
        if (m) CloseHandle(m);
        failed_ = true;
        return;
    }
    mapping_ = m;
    data_ = static_cast<const char *>(p);
    size_ = static_cast<size_t>(size);
}

Mapped::~Mapped() {
    if (data_) UnmapViewOfFile(data_);
    if (mapping_) CloseHandle(static_cast<HANDLE>(mapping_));
}

// Reads every byte from pos on, without looking for holes; a pos at or past the end is true, as
// nothing is left to differ.
bool zeros_after(int, std::string_view data, uint64_t pos) {
    return pos >= data.size() || data.find_first_not_of('\0', static_cast<size_t>(pos)) == std::string_view::npos;
}

#endif

}  // namespace vs::fs

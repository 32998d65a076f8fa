// The Windows calls of the page write (see windows_files.hpp).
#include "windows_files.hpp"

#include "../frame/call.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX  // the C++ library may have defined it already
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#endif

namespace kestrin {

namespace {

// Borrowed, not owned: whoever sets it keeps the object alive. Null means that windows_files() has
// nothing to offer outside Windows.
const WindowsFiles* g_stand_in = nullptr;

#ifdef _WIN32
// The header spells the codes out as numbers so that it compiles where winerror.h is absent; a
// Windows build checks here that the two agree.
static_assert(win_error::kFileNotFound == ERROR_FILE_NOT_FOUND &&
                  win_error::kAccessDenied == ERROR_ACCESS_DENIED &&
                  win_error::kSharingViolation == ERROR_SHARING_VIOLATION &&
                  win_error::kLockViolation == ERROR_LOCK_VIOLATION &&
                  win_error::kNotSupported == ERROR_NOT_SUPPORTED &&
                  win_error::kFileExists == ERROR_FILE_EXISTS &&
                  win_error::kInvalidParameter == ERROR_INVALID_PARAMETER &&
                  win_error::kCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED &&
                  win_error::kAlreadyExists == ERROR_ALREADY_EXISTS &&
                  win_error::kInvalidFunction == ERROR_INVALID_FUNCTION &&
                  win_error::kUnableToRemoveReplaced == ERROR_UNABLE_TO_REMOVE_REPLACED &&
                  win_error::kUnableToMoveReplacement == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
                  win_error::kUnableToMoveReplacement2 == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
              "the error codes are the system's");

frame::Str k_msvcrt{"msvcrt"}, k_get_osfhandle{"get_osfhandle"};

// A path as the wide string that Windows calls take.
class WidePath {
public:
    // With no size pointer, the conversion also refuses a string with an embedded null character
    // (ValueError), so a path can't be silently cut short.
    explicit WidePath(PyObject* path) : text_(PyUnicode_AsWideCharString(path, nullptr)) {
        if (!text_) frame::raise_current();
    }
    // PyMem_Free needs the interpreter lock, so a WidePath must be declared outside the blocks
    // that release it.
    ~WidePath() { PyMem_Free(text_); }
    WidePath(const WidePath&) = delete;
    WidePath& operator=(const WidePath&) = delete;
    const wchar_t* get() const { return text_; }

private:
    wchar_t* text_;
};

// A security descriptor the system allocated, freed with LocalFree.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() {
        if (p_) LocalFree(p_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // For one call only: a second one would overwrite the pointer and leak the first descriptor.
    PSECURITY_DESCRIPTOR* out() { return &p_; }

private:
    PSECURITY_DESCRIPTOR p_ = nullptr;
};

// The SID's bytes, which are equal exactly when EqualSid holds; None for a
// query that failed.
frame::Ref sid_bytes(DWORD error, PSID sid) {
    // The error is looked at first, so the SID is not touched after a failed query.
    if (error != ERROR_SUCCESS || !sid || !IsValidSid(sid)) return frame::Ref::borrow(Py_None);
    // Copies the bytes, so the result outlives the descriptor or buffer that the SID points into.
    // The length depends on the number of sub-authorities: S-1-5-32-544 has two, which makes 8 + 2
    // * 4 = 16 bytes.
    return frame::own(PyBytes_FromStringAndSize(static_cast<const char*>(sid),
                                                static_cast<Py_ssize_t>(GetLengthSid(sid))));
}

// Holds no state, so one constant object serves all callers. The methods that take paths convert
// them while holding the interpreter lock, since that step uses Python objects and may raise.
class SystemFiles final : public WindowsFiles {
public:
    unsigned long replace(PyObject* page, PyObject* replacement,
                          PyObject* backup) const override {
        WidePath replaced(page), by(replacement), kept(backup);
        // Without the lock, as os.replace does; the error is read before the
        // lock is taken back, which may change the thread's last error.
        DWORD error = ERROR_SUCCESS;
        Py_BEGIN_ALLOW_THREADS
        if (!ReplaceFileW(replaced.get(), by.get(), kept.get(), 0, nullptr, nullptr)) {
            error = GetLastError();
        }
        Py_END_ALLOW_THREADS
        return error;
    }

    unsigned long move_new(PyObject* from, PyObject* to) const override {
        WidePath source(from), target(to);
        DWORD error = ERROR_SUCCESS;
        // Flags of 0 make an existing target an error, and also a move to another volume, which
        // would need MOVEFILE_COPY_ALLOWED.
        Py_BEGIN_ALLOW_THREADS
        if (!MoveFileExW(source.get(), target.get(), 0)) error = GetLastError();
        Py_END_ALLOW_THREADS
        return error;
    }

    frame::Ref owner_of_descriptor(PyObject* fd) const override {
        // The handle behind the interpreter's descriptor, from the
        // interpreter's own C runtime (this module's may be another).
        frame::Ref msvcrt = frame::import_module(k_msvcrt);
        frame::Ref number = frame::call_method(msvcrt.get(), k_get_osfhandle, fd);
        const long long value = PyLong_AsLongLong(number.get());
        // -1 is both the conversion's failure mark and the value of INVALID_HANDLE_VALUE; only a
        // pending exception tells them apart.
        if (value == -1 && PyErr_Occurred()) frame::raise_current();
        // The handle still belongs to the descriptor, so it is not closed here.
        const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
        PSID owner = nullptr;
        // `owner` will point into this descriptor, which therefore has to live until sid_bytes has
        // copied the SID.
        Descriptor descriptor;
        DWORD error = ERROR_SUCCESS;
        // Unlike the file moves, this call returns its error code directly, so GetLastError is not
        // needed.
        Py_BEGIN_ALLOW_THREADS
        error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, descriptor.out());
        Py_END_ALLOW_THREADS
        return sid_bytes(error, owner);
    }

    frame::Ref owner_of_path(PyObject* path) const override {
        // A path that can't be converted raises, while a failed query of the owner gives None.
        WidePath name(path);
        PSID owner = nullptr;
        Descriptor descriptor;
        DWORD error = ERROR_SUCCESS;
        Py_BEGIN_ALLOW_THREADS
        error = GetNamedSecurityInfoW(name.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      &owner, nullptr, nullptr, nullptr, descriptor.out());
        Py_END_ALLOW_THREADS
        return sid_bytes(error, owner);
    }

    // Asks for TokenOwner rather than TokenUser: the two can differ, for instance when an
    // administrator's new files belong to the Administrators group.
    frame::Ref default_owner() const override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return frame::Ref::borrow(Py_None);
        }
        // TOKEN_OWNER and the SID it points to, in one buffer.
        alignas(8) unsigned char buffer[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
        DWORD length = 0;
        // The buffer fits the largest SID, so no first call is needed to learn the size: in a
        // 64-bit build, 8 bytes of pointer and 68 of SID.
        const BOOL read = GetTokenInformation(token, TokenOwner, buffer,
                                              static_cast<DWORD>(sizeof buffer), &length);
        // Read before CloseHandle, which may change the thread's last error.
        const DWORD error = read ? ERROR_SUCCESS : GetLastError();
        CloseHandle(token);
        // After a failed read the buffer is uninitialised, so its Owner pointer must not be
        // followed.
        return sid_bytes(error, read ? reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner : nullptr);
    }

    // `error` must not be 0, for which Python would take GetLastError() instead. The code also
    // picks the subclass of OSError: 5 gives PermissionError, 183 FileExistsError.
    void set_error(unsigned long error, PyObject* first, PyObject* second) const override {
        // As os.replace reports a failed rename.
        PyErr_SetExcFromWindowsErrWithFilenameObjects(PyExc_OSError, static_cast<int>(error),
                                                      first, second);
    }
};

const SystemFiles g_system;
#endif

}  // namespace

const WindowsFiles* windows_files() {
#ifdef _WIN32
    return &g_system;
#else
    return g_stand_in;
#endif
}

// Keeps the pointer only, without locking; `files` must outlive its use or be replaced by null
// first.
void stand_in_for_windows(const WindowsFiles* files) { g_stand_in = files; }

}  // namespace kestrin

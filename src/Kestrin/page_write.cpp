// Writing the page: the new text is written beside the old page, synced,
// and put in its place, so that the page is either the old text or the new
// one, never a part of it. Where that cannot be done it is rewritten in
// place, with its old bytes put back should the write fail part-way.
#include "kestrin.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX  // the C++ library may have defined it already
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kestrin {

frame::Str k_os{"os"}, k_path{"path"}, k_dirname{"dirname"}, k_join{"join"}, k_open{"open"};

namespace {

Str k_writelines{"writelines"}, k_flush{"flush"}, k_fileno{"fileno"}, k_fsync{"fsync"},
    k_close{"close"}, k_realpath{"realpath"}, k_fsdecode{"fsdecode"}, k_basename{"basename"},
    k_stat{"stat"}, k_st_mode{"st_mode"}, k_st_nlink{"st_nlink"}, k_st_uid{"st_uid"},
    k_st_gid{"st_gid"}, k_chmod{"chmod"}, k_chown{"chown"}, k_replace{"replace"},
    k_remove{"remove"}, k_tempfile{"tempfile"}, k_mkstemp{"mkstemp"}, k_tmp_suffix{".tmp"},
    k_dot{"."}, k_mode_w{"w"}, k_mode_r_plus{"r+"}, k_mode_rb{"rb"}, k_mode_wb{"wb"},
    k_read{"read"}, k_write{"write"}, k_time{"time"}, k_sleep{"sleep"}, k_listdir{"listdir"},
    k_lstat{"lstat"}, k_st_mtime{"st_mtime"};
frame::Int k_permission_bits{07777}, k_one{1};

void remove_quietly(PyObject* os, PyObject* path) {
    PyObject* done = PyObject_CallMethodOneArg(os, k_remove, path);
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
}

// Takes the Python exception that escaped a C++ block and drops it when it
// is an Exception; anything else (KeyboardInterrupt, SystemExit) goes on.
void drop_exception() {
    frame::exception_from_cpp();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) frame::raise_current();
    PyErr_Clear();
}

// --- temporary files -----------------------------------------------------------

// The page's real file (the target of a linked page, where its temporary
// files are made), its folder, and the start of their names: "." + the
// file's name + ".".
struct Beside {
    Ref path;  // os.path
    Ref real;
    Ref folder;
    Ref prefix;
};

Beside beside(PyObject* os, PyObject* file_path) {
    Beside b;
    b.path = own(PyObject_GetAttr(os, k_path));
    Ref resolved = frame::call_method(b.path.get(), k_realpath, file_path);
    b.real = frame::call_method(os, k_fsdecode, resolved.get());
    b.folder = frame::call_method(b.path.get(), k_dirname, b.real.get());
    Ref base = frame::call_method(b.path.get(), k_basename, b.real.get());
    Ref dotted = own(PyNumber_Add(k_dot, base.get()));
    b.prefix = own(PyNumber_Add(dotted.get(), k_dot));
    return b;
}

// The temporary page is made by tempfile.mkstemp as "." + page name + "." +
// 8 characters of [a-z0-9_] + ".tmp"; only names of exactly that shape are
// ever removed.
constexpr Py_ssize_t kRandomLength = 8;

bool temporary_name(PyObject* name, PyObject* prefix) {
    if (!PyUnicode_Check(name)) return false;
    const Py_ssize_t start = PyUnicode_GetLength(prefix);
    const Py_ssize_t suffix = PyUnicode_GetLength(k_tmp_suffix);
    if (PyUnicode_GetLength(name) != start + kRandomLength + suffix) return false;
    if (check(PyUnicode_Tailmatch(name, prefix, 0, PY_SSIZE_T_MAX, -1)) == 0) return false;
    if (check(PyUnicode_Tailmatch(name, k_tmp_suffix, 0, PY_SSIZE_T_MAX, 1)) == 0) return false;
    for (Py_ssize_t i = start; i < start + kRandomLength; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (!((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_')) return false;
    }
    return true;
}

// A temporary page this old was left by a write that never finished (the
// process was killed). A younger one may belong to another process that is
// installing at this moment, whose rename would fail if it vanished.
constexpr double kStaleSeconds = 10 * 60;
constexpr long kFileTypeBits = 0170000, kRegularFile = 0100000;

bool stale(PyObject* os, PyObject* file, double now) {
    Ref info = frame::call_method(os, k_lstat, file);
    Ref mode = own(PyObject_GetAttr(info.get(), k_st_mode));
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) frame::raise_current();
    if ((bits & kFileTypeBits) != kRegularFile) return false;
    Ref mtime = own(PyObject_GetAttr(info.get(), k_st_mtime));
    const double modified = PyFloat_AsDouble(mtime.get());
    if (modified == -1.0 && PyErr_Occurred()) frame::raise_current();
    return now - modified > kStaleSeconds;
}

}  // namespace

// Beside the target of a linked page, where they are made.
void sweep_stale_temporaries(PyObject* file_path) {
    try {
        Ref os_ref = lookup_global(k_os);
        PyObject* os = os_ref.get();
        const Beside page = beside(os, file_path);
        Ref names = frame::call_method(os, k_listdir, page.folder.get());
        Ref time = frame::import_module(k_time);
        Ref now_obj = frame::call_method(time.get(), k_time);
        const double now = PyFloat_AsDouble(now_obj.get());
        if (now == -1.0 && PyErr_Occurred()) frame::raise_current();
        frame::for_each(names.get(), [&](PyObject* name) {
            try {
                if (!temporary_name(name, page.prefix.get())) return;
                Ref file = frame::call_method(page.path.get(), k_join, page.folder.get(), name);
                if (stale(os, file.get(), now)) frame::call_method(os, k_remove, file.get());
            } catch (...) {
                drop_exception();  // gone meanwhile, or not ours to remove
            }
        });
    } catch (...) {
        drop_exception();
    }
}

namespace {

// What became of one try at putting the temporary file in the page's place.
enum class Replaced {
    Done,
    Refused,      // for want of permission, or the page is held open: try again
    Unsupported,  // not on this platform or file system: the plain rename instead
    PageGone,     // the page was removed but the new one not put in its place
};

// Windows refuses to replace a page that another process holds open (a
// sharing violation), and virus scanners hold a new file for a moment after
// it was written: a refused step is tried again over a short, bounded wait.
constexpr int kReplaceTries = 5;
constexpr double kReplacePauses[kReplaceTries - 1] = {0.05, 0.1, 0.15, 0.2};

template <class Step>
Replaced retrying(Step step) {
    for (int attempt = 0;; ++attempt) {
        const Replaced outcome = step();
        if (outcome != Replaced::Refused || attempt == kReplaceTries - 1) return outcome;
        Ref time = frame::import_module(k_time);
        Ref pause = own(PyFloat_FromDouble(kReplacePauses[attempt]));
        frame::call_method(time.get(), k_sleep, pause.get());
    }
}

// os.replace(tmp, page): the new file keeps its own owner, permissions and
// creation time.
Replaced rename_step(PyObject* os, PyObject* tmp, PyObject* page) {
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(os, k_replace, tmp, page, nullptr));
    if (done) return Replaced::Done;
    if (!PyErr_ExceptionMatches(PyExc_PermissionError)) frame::raise_current();
    PyErr_Clear();
    return Replaced::Refused;
}

#ifdef _WIN32
// A path as the wide string that Windows calls take.
class WidePath {
public:
    explicit WidePath(PyObject* path) : text_(PyUnicode_AsWideCharString(path, nullptr)) {
        if (!text_) frame::raise_current();
    }
    ~WidePath() { PyMem_Free(text_); }
    WidePath(const WidePath&) = delete;
    WidePath& operator=(const WidePath&) = delete;
    const wchar_t* get() const { return text_; }

private:
    wchar_t* text_;
};

// The system's replace: the new file takes the page's security (owner and
// access rights), attributes and creation time, which a rename would lose.
// No flags: a page whose security cannot be carried over is refused, and so
// rewritten in place, rather than replaced without it.
Replaced replace_file_step(PyObject* tmp, PyObject* page) {
    WidePath replacement(tmp), replaced(page);
    // Without the lock, as os.replace does; the error is read before the
    // lock is taken back, which may change the thread's last error.
    DWORD error = ERROR_SUCCESS;
    Py_BEGIN_ALLOW_THREADS
    if (!ReplaceFileW(replaced.get(), replacement.get(), nullptr, 0, nullptr, nullptr)) {
        error = GetLastError();
    }
    Py_END_ALLOW_THREADS
    if (error == ERROR_SUCCESS) return Replaced::Done;
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_UNABLE_TO_REMOVE_REPLACED:  // both files kept their names
            return Replaced::Refused;
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
            return Replaced::PageGone;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_PARAMETER:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return Replaced::Unsupported;
        default:
            // As os.replace reports a failed rename.
            PyErr_SetExcFromWindowsErrWithFilenameObjects(PyExc_OSError, static_cast<int>(error),
                                                          tmp, page);
            frame::raise_current();
    }
}
#endif

// Puts the temporary file in the page's place keeping the page's security,
// where the platform can.
Replaced replace_keeping_security(PyObject* tmp, PyObject* page) {
#ifdef _WIN32
    return retrying([&] { return replace_file_step(tmp, page); });
#else
    // POSIX keeps the owner and mode by chown and chmod before the rename.
    (void)tmp;
    (void)page;
    return Replaced::Unsupported;
#endif
}

// Gives the temporary file the page's owner; false when that is not allowed,
// or not possible here (Windows has owners but no os.chown).
bool take_owner(PyObject* os, PyObject* tmp, PyObject* page_stat) {
    Ref chown = frame::attr_or_missing(os, k_chown);
    if (!chown) return false;
    Ref tmp_stat = frame::call_method(os, k_stat, tmp);
    Ref uid = own(PyObject_GetAttr(page_stat, k_st_uid));
    Ref gid = own(PyObject_GetAttr(page_stat, k_st_gid));
    Ref tmp_uid = own(PyObject_GetAttr(tmp_stat.get(), k_st_uid));
    Ref tmp_gid = own(PyObject_GetAttr(tmp_stat.get(), k_st_gid));
    if (check(PyObject_RichCompareBool(uid.get(), tmp_uid.get(), Py_EQ)) &&
        check(PyObject_RichCompareBool(gid.get(), tmp_gid.get(), Py_EQ))) {
        return true;
    }
    PyObject* done = PyObject_CallFunctionObjArgs(chown.get(), tmp, uid.get(), gid.get(), nullptr);
    if (!done) {
        if (!PyErr_ExceptionMatches(PyExc_PermissionError)) frame::raise_current();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(done);
    return true;
}

// Writes the new page beside the old one and puts it in the page's place,
// so that the page is either the old text or the new one, never a part of
// it. False when that cannot be done here (the caller then rewrites in
// place): no temporary file may be made in the folder, the page has other
// hard links that a rename would cut off, its owner cannot be kept, or the
// replace is refused for want of permission.
bool replace_page(PyObject* os, PyObject* open, PyObject* file_path, PyObject* new_lines,
                  Lines& at) {
    at(kLineOpenWrite);
    // A linked page keeps its link: the link's target is what gets replaced.
    const Beside page = beside(os, file_path);
    PyObject* real = page.real.get();
    Ref page_stat = frame::call_method(os, k_stat, real);
    Ref nlink = own(PyObject_GetAttr(page_stat.get(), k_st_nlink));
    if (check(PyObject_RichCompareBool(nlink.get(), k_one, Py_GT))) return false;

    Ref tempfile = frame::import_module(k_tempfile);
    Ref mkstemp = own(PyObject_GetAttr(tempfile.get(), k_mkstemp));
    PyObject* made = PyObject_CallFunctionObjArgs(mkstemp.get(), k_tmp_suffix.get(),
                                                  page.prefix.get(), page.folder.get(), nullptr);
    if (!made) {
        if (!PyErr_ExceptionMatches(PyExc_PermissionError)) frame::raise_current();
        PyErr_Clear();
        return false;
    }
    Ref made_ref = Ref::steal(made);
    Ref fd = own(PySequence_GetItem(made, 0));
    Ref tmp = own(PySequence_GetItem(made, 1));
    bool tmp_holds_the_page = false;
    try {
        frame::call_method(os, k_close, fd.get());
        Ref file = frame::call(open, tmp.get(), k_mode_w.get());
        const bool written = frame::with(file.get(), kLineOpenWrite, at, [&](PyObject* f) {
            at(kLineWritelines);
            frame::call_method(f, k_writelines, new_lines);
            frame::call_method(f, k_flush);
            Ref fileno = frame::call_method(f, k_fileno);
            frame::call_method(os, k_fsync, fileno.get());
        });
        if (!written) {
            // __exit__ swallowed a failed write: the page stays as it was.
            remove_quietly(os, tmp.get());
            return true;
        }
        at(kLineWritelines);
        const auto rename = [&] { return rename_step(os, tmp.get(), real); };
        switch (replace_keeping_security(tmp.get(), real)) {
            case Replaced::Done:
                return true;
            case Replaced::Refused:
                break;  // in place, as for a refused rename
            case Replaced::PageGone:
                // The new page exists only as the temporary file now: it
                // goes in place by name, and is kept should that fail too.
                tmp_holds_the_page = true;
                if (retrying(rename) != Replaced::Done) {
                    frame::call_method(os, k_replace, tmp.get(), real);
                }
                return true;
            case Replaced::Unsupported:
                if (!take_owner(os, tmp.get(), page_stat.get())) break;
                {
                    Ref mode = own(PyObject_GetAttr(page_stat.get(), k_st_mode));
                    Ref bits = own(PyNumber_And(mode.get(), k_permission_bits));
                    frame::call_method(os, k_chmod, tmp.get(), bits.get());
                }
                if (retrying(rename) == Replaced::Done) return true;
                break;
        }
        // Still refused, or the owner cannot be kept: the page could be
        // opened for writing, so it is rewritten in place rather than left
        // without the option.
        remove_quietly(os, tmp.get());
        return false;
    } catch (...) {
        Ref exc = frame::caught_exception();
        if (!tmp_holds_the_page) remove_quietly(os, tmp.get());
        frame::reraise(std::move(exc));
    }
}

// Writes `content` back as the page's bytes, best effort: the error that
// made it necessary is the one reported.
void put_back(PyObject* open, PyObject* file_path, PyObject* content) {
    Lines ignored{0};
    try {
        Ref file = frame::call(open, file_path, k_mode_wb.get());
        frame::with(file.get(), 0, ignored, [&](PyObject* f) { frame::call_method(f, k_write, content); });
    } catch (...) {
        frame::exception_from_cpp();
        PyErr_Clear();
    }
}

}  // namespace

void write_page(PyObject* file_path, PyObject* new_lines, Lines& at) {
    at(kLineOpenWrite);
    Ref open = lookup_global(k_open);
    // A page that may not be written fails here as the write open would,
    // naming the page, and nothing has changed yet.
    {
        Ref probe = frame::call(open.get(), file_path, k_mode_r_plus.get());
        frame::call_method(probe.get(), k_close);
    }
    Ref os = lookup_global(k_os);
    if (replace_page(os.get(), open.get(), file_path, new_lines, at)) return;

    // In place, as a last resort: the feature is kept where the folder may
    // not be written. The page's bytes are kept first, so that a write that
    // fails part-way can put them back instead of leaving a cut page.
    at(kLineOpenWrite);
    Ref original;
    {
        Ref reader = frame::call(open.get(), file_path, k_mode_rb.get());
        frame::with(reader.get(), kLineOpenWrite, at,
             [&](PyObject* f) { original = frame::call_method(f, k_read); });
    }
    if (!original) {
        // The read was swallowed by __exit__: nothing to fall back on.
        return;
    }
    bool written = false;
    try {
        Ref file = frame::call(open.get(), file_path, k_mode_w.get());
        written = frame::with(file.get(), kLineOpenWrite, at, [&](PyObject* f) {
            at(kLineWritelines);
            frame::call_method(f, k_writelines, new_lines);
        });
    } catch (...) {
        Ref exc = frame::caught_exception();
        put_back(open.get(), file_path, original.get());
        frame::reraise(std::move(exc));
    }
    if (!written) put_back(open.get(), file_path, original.get());
}


}  // namespace kestrin

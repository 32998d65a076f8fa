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

Str k_writelines{"writelines"}, k_flush{"flush"}, k_fsync{"fsync"}, k_close{"close"},
    k_realpath{"realpath"}, k_fsdecode{"fsdecode"}, k_basename{"basename"}, k_stat{"stat"},
    k_fstat{"fstat"}, k_st_mode{"st_mode"}, k_st_nlink{"st_nlink"}, k_st_uid{"st_uid"},
    k_st_gid{"st_gid"}, k_fchmod{"fchmod"}, k_fchown{"fchown"}, k_replace{"replace"},
    k_rename{"rename"}, k_remove{"remove"}, k_lexists{"lexists"}, k_tempfile{"tempfile"},
    k_mkstemp{"mkstemp"}, k_tmp_suffix{".tmp"}, k_dot{"."}, k_mode_w{"w"},
    k_mode_r_plus{"r+"}, k_mode_rb{"rb"}, k_mode_wb{"wb"}, k_read{"read"}, k_write{"write"},
    k_time{"time"}, k_sleep{"sleep"}, k_listdir{"listdir"}, k_lstat{"lstat"},
    k_st_mtime{"st_mtime"}, k_bak_suffix{".bak"};
#ifdef _WIN32
Str k_casefold{"casefold"};
#endif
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

// --- our files beside the page -----------------------------------------------------

// Temporary pages are named ".kestrin-" + 16 hex digits of the page's file
// name + "-" + tempfile.mkstemp's 8 random characters + ".tmp": short, so
// that one always fits beside a page whose name is as long as names get, and
// tied to the page, so that a folder of several pages never mistakes one
// page's files for another's. On Windows the page replaced is kept for a
// moment under the same name with ".bak" instead of ".tmp". Earlier versions
// named temporary pages "." + the page's name + "." + 8 characters + ".tmp";
// those are still recognised.
constexpr Py_ssize_t kRandomLength = 8;
constexpr char kOwnStart[] = ".kestrin-";

// kOwnStart + 16 hex digits of a 64-bit FNV-1a hash of the name's code
// points + "-". Windows names ignore letter case, and so does the hash there.
Ref own_prefix(PyObject* name) {
#ifdef _WIN32
    Ref key = frame::call_method(name, k_casefold);
#else
    Ref key = Ref::borrow(name);
#endif
    unsigned long long hash = 14695981039346656037ull;
    const Py_ssize_t length = PyUnicode_GetLength(key.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(key.get(), i);
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (c >> (8 * byte)) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
    char digits[17];
    for (int i = 0; i < 16; ++i) digits[i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xfu];
    digits[16] = '\0';
    return own(PyUnicode_FromFormat("%s%s-", kOwnStart, digits));
}

// The page's real file (the target of a linked page, beside which its
// temporary pages are made), its folder, and the starts of our files' names.
struct Beside {
    Ref path;  // os.path
    Ref real;
    Ref folder;
    Ref prefix;      // ours, for temporary pages and backups
    Ref old_prefix;  // earlier versions' temporary pages: "." + name + "."
};

Beside beside(PyObject* os, PyObject* file_path) {
    Beside b;
    b.path = own(PyObject_GetAttr(os, k_path));
    Ref resolved = frame::call_method(b.path.get(), k_realpath, file_path);
    b.real = frame::call_method(os, k_fsdecode, resolved.get());
    b.folder = frame::call_method(b.path.get(), k_dirname, b.real.get());
    Ref base = frame::call_method(b.path.get(), k_basename, b.real.get());
    b.prefix = own_prefix(base.get());
    Ref dotted = own(PyNumber_Add(k_dot, base.get()));
    b.old_prefix = own(PyNumber_Add(dotted.get(), k_dot));
    return b;
}

// Whether `name` is `start` + 8 characters of [a-z0-9_] + `end`, the shape
// of the names tempfile.mkstemp makes.
bool made_name(PyObject* name, PyObject* start, PyObject* end) {
    const Py_ssize_t from = PyUnicode_GetLength(start);
    if (PyUnicode_GetLength(name) != from + kRandomLength + PyUnicode_GetLength(end)) return false;
    if (check(PyUnicode_Tailmatch(name, start, 0, PY_SSIZE_T_MAX, -1)) == 0) return false;
    if (check(PyUnicode_Tailmatch(name, end, 0, PY_SSIZE_T_MAX, 1)) == 0) return false;
    for (Py_ssize_t i = from; i < from + kRandomLength; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (!((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_')) return false;
    }
    return true;
}

// Only names of exactly our shapes are ever removed or put back. Ordered: a
// backup is the old page whole, where a temporary page may have been cut
// short by a killed write.
enum class Ours { None, Temporary, Backup };

Ours ours(PyObject* name, const Beside& page) {
    if (!PyUnicode_Check(name)) return Ours::None;
    if (made_name(name, page.prefix.get(), k_tmp_suffix) ||
        made_name(name, page.old_prefix.get(), k_tmp_suffix)) {
        return Ours::Temporary;
    }
    if (made_name(name, page.prefix.get(), k_bak_suffix)) return Ours::Backup;
    return Ours::None;
}

constexpr long kFileTypeBits = 0170000, kRegularFile = 0100000;

// The time `file` was last written, when it is a regular file (not a link,
// which may lead anywhere, nor a folder); -1 otherwise.
double modified_if_regular(PyObject* os, PyObject* file) {
    Ref info = frame::call_method(os, k_lstat, file);
    Ref mode = own(PyObject_GetAttr(info.get(), k_st_mode));
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) frame::raise_current();
    if ((bits & kFileTypeBits) != kRegularFile) return -1;
    Ref mtime = own(PyObject_GetAttr(info.get(), k_st_mtime));
    const double modified = PyFloat_AsDouble(mtime.get());
    if (modified == -1.0 && PyErr_Occurred()) frame::raise_current();
    return modified;
}

// One file of ours beside the page at a time, `seen(file, kind)`; a file that
// cannot be looked at (gone meanwhile, not ours to read) is passed over.
template <class Seen>
void each_of_ours(PyObject* os, const Beside& page, Seen seen) {
    Ref names = frame::call_method(os, k_listdir, page.folder.get());
    frame::for_each(names.get(), [&](PyObject* name) {
        try {
            const Ours kind = ours(name, page);
            if (kind == Ours::None) return;
            Ref file = frame::call_method(page.path.get(), k_join, page.folder.get(), name);
            seen(file.get(), kind);
        } catch (...) {
            drop_exception();
        }
    });
}

// A temporary page or backup this old was left by a write that never
// finished (the process was killed). A younger one may belong to another
// process that is installing at this moment, whose rename would fail if it
// vanished.
constexpr double kStaleSeconds = 10 * 60;

}  // namespace

void restore_lost_page(PyObject* file_path) {
    try {
        Ref os_ref = lookup_global(k_os);
        PyObject* os = os_ref.get();
        const Beside page = beside(os, file_path);
        Ref there = frame::call_method(page.path.get(), k_lexists, page.real.get());
        if (truth(there.get())) return;
        // The newest backup, or failing that the newest temporary page.
        Ref best;
        Ours best_kind = Ours::None;
        double best_modified = 0;
        each_of_ours(os, page, [&](PyObject* file, Ours kind) {
            const double modified = modified_if_regular(os, file);
            if (modified < 0) return;
            if (kind > best_kind || (kind == best_kind && modified > best_modified)) {
                best = Ref::borrow(file);
                best_kind = kind;
                best_modified = modified;
            }
        });
        if (best) frame::call_method(os, k_rename, best.get(), page.real.get());
    } catch (...) {
        drop_exception();  // then the page is reported missing, as it is
    }
}

void sweep_stale_temporaries(PyObject* file_path) {
    try {
        Ref os_ref = lookup_global(k_os);
        PyObject* os = os_ref.get();
        const Beside page = beside(os, file_path);
        Ref time = frame::import_module(k_time);
        Ref now_obj = frame::call_method(time.get(), k_time);
        const double now = PyFloat_AsDouble(now_obj.get());
        if (now == -1.0 && PyErr_Occurred()) frame::raise_current();
        each_of_ours(os, page, [&](PyObject* file, Ours) {
            const double modified = modified_if_regular(os, file);
            if (modified >= 0 && now - modified > kStaleSeconds) {
                frame::call_method(os, k_remove, file);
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
    PageGone,     // the old page moved to the backup's name, the new one not in its place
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
// rewritten in place, rather than replaced without it. The old page goes to
// `backup` on its way out, so that a replace failing half-way leaves it
// there under a name we know, never nowhere.
Replaced replace_file_step(PyObject* tmp, PyObject* page, PyObject* backup) {
    WidePath replacement(tmp), replaced(page), kept(backup);
    // Without the lock, as os.replace does; the error is read before the
    // lock is taken back, which may change the thread's last error.
    DWORD error = ERROR_SUCCESS;
    Py_BEGIN_ALLOW_THREADS
    if (!ReplaceFileW(replaced.get(), replacement.get(), kept.get(), 0, nullptr, nullptr)) {
        error = GetLastError();
    }
    Py_END_ALLOW_THREADS
    if (error == ERROR_SUCCESS) return Replaced::Done;
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_UNABLE_TO_REMOVE_REPLACED:   // both files kept their names
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:  // so too, with a backup name given
            return Replaced::Refused;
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
// where the platform can. Done, Refused (the page as it was: rewrite it in
// place) or Unsupported; should the page's name be left empty on the way, the
// old page or the new one is put there, or the files that hold them are kept
// (`leftovers_hold_the_page`) for the next start to put one back.
Replaced replace_keeping_security(PyObject* os, PyObject* tmp, PyObject* page,
                                  bool& leftovers_hold_the_page) {
#ifdef _WIN32
    // The backup's name: the temporary page's with ".bak" for ".tmp".
    Ref stem = own(PyUnicode_Substring(tmp, 0, PyUnicode_GetLength(tmp) -
                                                   PyUnicode_GetLength(k_tmp_suffix)));
    Ref backup = own(PyNumber_Add(stem.get(), k_bak_suffix));
    const Replaced outcome = retrying([&] { return replace_file_step(tmp, page, backup.get()); });
    if (outcome == Replaced::Done) remove_quietly(os, backup.get());
    if (outcome != Replaced::PageGone) return outcome;

    // The old page is at the backup's name, the new one at the temporary
    // page's, and the page's own name is free: the new page goes there by
    // name, or else the old one back.
    leftovers_hold_the_page = true;
    Replaced placed = Replaced::Refused;
    try {
        placed = retrying([&] { return rename_step(os, tmp, page); });
    } catch (...) {
        drop_exception();
    }
    if (placed == Replaced::Done) {
        remove_quietly(os, backup.get());
    } else {
        frame::call_method(os, k_replace, backup.get(), page);
    }
    leftovers_hold_the_page = false;
    return placed == Replaced::Done ? Replaced::Done : Replaced::Refused;
#else
    // POSIX keeps the owner and mode by fchown and fchmod before the rename.
    (void)os;
    (void)tmp;
    (void)page;
    (void)leftovers_hold_the_page;
    return Replaced::Unsupported;
#endif
}

// Gives the temporary page, through its descriptor, the page's owner and
// then its permissions (a chown clears the set-id bits, and so may a write:
// both come first). False when the owner cannot be kept: refused, or not
// possible here (Windows has owners but no os.fchown).
bool keep_owner_and_mode(PyObject* os, PyObject* fd, PyObject* page_stat) {
    Ref fchown = frame::attr_or_missing(os, k_fchown);
    if (!fchown) return false;
    Ref tmp_stat = frame::call_method(os, k_fstat, fd);
    Ref uid = own(PyObject_GetAttr(page_stat, k_st_uid));
    Ref gid = own(PyObject_GetAttr(page_stat, k_st_gid));
    Ref tmp_uid = own(PyObject_GetAttr(tmp_stat.get(), k_st_uid));
    Ref tmp_gid = own(PyObject_GetAttr(tmp_stat.get(), k_st_gid));
    if (!check(PyObject_RichCompareBool(uid.get(), tmp_uid.get(), Py_EQ)) ||
        !check(PyObject_RichCompareBool(gid.get(), tmp_gid.get(), Py_EQ))) {
        Ref done = Ref::steal(
            PyObject_CallFunctionObjArgs(fchown.get(), fd, uid.get(), gid.get(), nullptr));
        if (!done) {
            if (!PyErr_ExceptionMatches(PyExc_PermissionError)) frame::raise_current();
            PyErr_Clear();
            return false;
        }
    }
    Ref mode = own(PyObject_GetAttr(page_stat, k_st_mode));
    Ref bits = own(PyNumber_And(mode.get(), k_permission_bits));
    frame::call_method(os, k_fchmod, fd, bits.get());
    return true;
}

// open(fd, "w"): the file object then owns the descriptor; should the open
// fail, the descriptor is closed here.
Ref open_descriptor(PyObject* os, PyObject* open, PyObject* fd) {
    try {
        return frame::call(open, fd, k_mode_w.get());
    } catch (...) {
        Ref exc = frame::caught_exception();
        PyObject* closed = PyObject_CallMethodOneArg(os, k_close, fd);
        if (!closed) PyErr_Clear();  // closed already by the failed open
        Py_XDECREF(closed);
        frame::reraise(std::move(exc));
    }
}

// Writes the new page beside the old one and puts it in the page's place,
// so that the page is either the old text or the new one, never a part of
// it. False when that cannot be done here (the caller then rewrites in
// place): no temporary file may be made in the folder, the page has other
// hard links that a rename would cut off, its owner cannot be kept, or the
// replace is refused for want of permission.
//
// Whoever may write the folder may swap the temporary file for a link to
// any file at any moment: after it is made, the temporary file is reached
// only through the descriptor that made it, and by name only to rename it.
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
        // The folder's fault, not the page's (no permission, no room, no
        // free name): the page itself may still be rewritten.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) frame::raise_current();
        PyErr_Clear();
        return false;
    }
    Ref made_ref = Ref::steal(made);
    Ref fd = own(PySequence_GetItem(made, 0));
    Ref tmp = own(PySequence_GetItem(made, 1));
    bool leftovers_hold_the_page = false;
    try {
        Ref file = open_descriptor(os, open, fd.get());
        bool owner_kept = false;
        const bool written = frame::with(file.get(), kLineOpenWrite, at, [&](PyObject* f) {
            at(kLineWritelines);
            frame::call_method(f, k_writelines, new_lines);
            frame::call_method(f, k_flush);
            owner_kept = keep_owner_and_mode(os, fd.get(), page_stat.get());
            frame::call_method(os, k_fsync, fd.get());
        });
        file = Ref();
        if (!written) {
            // __exit__ swallowed a failed write: the page stays as it was.
            remove_quietly(os, tmp.get());
            return true;
        }
        at(kLineWritelines);
        switch (replace_keeping_security(os, tmp.get(), real, leftovers_hold_the_page)) {
            case Replaced::Done:
                return true;
            case Replaced::Unsupported:
                if (owner_kept &&
                    retrying([&] { return rename_step(os, tmp.get(), real); }) == Replaced::Done) {
                    return true;
                }
                break;
            case Replaced::Refused:
            case Replaced::PageGone:
                break;
        }
        // Still refused, or the owner cannot be kept: the page could be
        // opened for writing, so it is rewritten in place rather than left
        // without the option.
        remove_quietly(os, tmp.get());
        return false;
    } catch (...) {
        Ref exc = frame::caught_exception();
        if (!leftovers_hold_the_page) remove_quietly(os, tmp.get());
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

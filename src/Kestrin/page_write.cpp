// Writing the page: the new text is written beside the old page, synced,
// and put in its place, so that the page is either the old text or the new
// one, never a part of it. Where that cannot be done it is rewritten in
// place, with its old bytes put back should the write fail part-way.
#include "kestrin.hpp"

#include "windows_files.hpp"

#include <optional>

namespace kestrin {

frame::Str k_os{"os"}, k_path{"path"}, k_dirname{"dirname"}, k_join{"join"}, k_open{"open"};

namespace {

Str k_writelines{"writelines"}, k_flush{"flush"}, k_fsync{"fsync"}, k_close{"close"},
    k_realpath{"realpath"}, k_fsdecode{"fsdecode"}, k_basename{"basename"}, k_stat{"stat"},
    k_fstat{"fstat"}, k_st_mode{"st_mode"}, k_st_nlink{"st_nlink"}, k_st_uid{"st_uid"},
    k_st_gid{"st_gid"}, k_st_dev{"st_dev"}, k_st_ino{"st_ino"}, k_fchmod{"fchmod"},
    k_fchown{"fchown"}, k_replace{"replace"}, k_remove{"remove"}, k_lexists{"lexists"},
    k_tmp_suffix{".tmp"}, k_dot{"."}, k_mode_w{"w"}, k_mode_r_plus{"r+"}, k_mode_rb{"rb"},
    k_mode_rb_plus{"rb+"}, k_read{"read"}, k_write{"write"}, k_truncate{"truncate"},
    k_time{"time"}, k_sleep{"sleep"}, k_listdir{"listdir"}, k_lstat{"lstat"},
    k_st_mtime{"st_mtime"}, k_bak_suffix{".bak"}, k_urandom{"urandom"},
    k_link{"link"}, k_geteuid{"geteuid"}, k_encoding{"encoding"}, k_O_RDWR{"O_RDWR"},
    k_O_CREAT{"O_CREAT"}, k_O_EXCL{"O_EXCL"}, k_O_BINARY{"O_BINARY"},
    k_O_NOINHERIT{"O_NOINHERIT"};
#ifdef _WIN32
Str k_casefold{"casefold"};
#endif
frame::Int k_permission_bits{07777}, k_one{1}, k_owner_only{0600}, k_random_bytes{8};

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

// a == b through the interpreter.
bool equal(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

double as_double(PyObject* number) {
    const double value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) frame::raise_current();
    return value;
}

double now() {
    Ref time = frame::import_module(k_time);
    Ref seconds = frame::call_method(time.get(), k_time);
    return as_double(seconds.get());
}

// --- our files beside the page -----------------------------------------------------

// Temporary pages are named ".kestrin-" + 16 hex digits of the page's file
// name + "-" + 8 random characters of [a-z0-9_] + ".tmp": short, so that one
// always fits beside a page whose name is as long as names get, and tied to
// the page, so that a folder of several pages never mistakes one page's
// files for another's. On Windows the page replaced is kept for a moment
// under the same name with ".bak" instead of ".tmp". Earlier versions named
// temporary pages "." + the page's name + "." + 8 characters + ".tmp";
// those are still recognised.
constexpr Py_ssize_t kRandomLength = 8;
constexpr char kOwnStart[] = ".kestrin-";
constexpr char kRandomAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr unsigned kAlphabetSize = sizeof kRandomAlphabet - 1;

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

// Whether `name` ends with (`direction` 1) or starts with (-1) `part`.
bool tail_matches(PyObject* name, PyObject* part, int direction) {
    const Py_ssize_t matched = PyUnicode_Tailmatch(name, part, 0, PY_SSIZE_T_MAX, direction);
    if (matched < 0) frame::raise_current();
    return matched != 0;
}

// Whether `name` is `start` + 8 characters of [a-z0-9_] + `end`, the shape
// of the names made here (and by the earlier versions' tempfile.mkstemp).
bool made_name(PyObject* name, PyObject* start, PyObject* end) {
    const Py_ssize_t from = PyUnicode_GetLength(start);
    if (PyUnicode_GetLength(name) != from + kRandomLength + PyUnicode_GetLength(end)) return false;
    if (!tail_matches(name, start, -1) || !tail_matches(name, end, 1)) return false;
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

// `file` with `suffix` in place of its last four characters (".tmp" and
// ".bak" are as long).
Ref with_suffix(PyObject* file, PyObject* suffix) {
    Ref stem = own(PyUnicode_Substring(file, 0, PyUnicode_GetLength(file) -
                                                    PyUnicode_GetLength(suffix)));
    return own(PyNumber_Add(stem.get(), suffix));
}

constexpr long long kFileTypeBits = 0170000, kRegularFile = 0100000;

// The time `file` was last written (before 1970 too), when it is a regular
// file: not a link, which may lead anywhere, nor a folder.
std::optional<double> modified_if_regular(PyObject* os, PyObject* file) {
    Ref info = frame::call_method(os, k_lstat, file);
    Ref mode = own(PyObject_GetAttr(info.get(), k_st_mode));
    const long long bits = PyLong_AsLongLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) frame::raise_current();
    if ((bits & kFileTypeBits) != kRegularFile) return std::nullopt;
    Ref mtime = own(PyObject_GetAttr(info.get(), k_st_mtime));
    return as_double(mtime.get());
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

// The owner of the file or folder at `path` (not a link's target), and the
// owner of the files this process makes: compared with ==.
Ref owner_of(PyObject* os, const WindowsFiles* windows, PyObject* path) {
    if (windows) return windows->owner_of_path(path);
    Ref info = frame::call_method(os, k_lstat, path);
    return own(PyObject_GetAttr(info.get(), k_st_uid));
}

Ref own_owner(PyObject* os, const WindowsFiles* windows) {
    if (windows) return windows->default_owner();
    return frame::call_method(os, k_geteuid);
}

// Puts `from` in the page's place without ever replacing a page that is
// there (put back by another program meanwhile): that one then stays, and
// so does `from`. Where no such move is to be had, nothing is moved.
void move_without_replacing(PyObject* os, const WindowsFiles* windows, PyObject* from,
                            PyObject* page) {
    if (windows) {
        windows->move_new(from, page);  // refused or failed: the page stays missing
        return;
    }
    // A second name made only where none is, then ours removed.
    Ref link = frame::attr_or_missing(os, k_link);
    if (!link) return;
    frame::call(link.get(), from, page);
    remove_quietly(os, from);
}

}  // namespace

void restore_lost_page(PyObject* file_path) {
    try {
        const WindowsFiles* windows = windows_files();
        Ref os_ref = lookup_global(k_os);
        PyObject* os = os_ref.get();
        const Beside page = beside(os, file_path);
        Ref there = frame::call_method(page.path.get(), k_lexists, page.real.get());
        if (truth(there.get())) return;
        // Only a file that this user or the folder's owner made: where others
        // may add files to the folder but not remove them, a planted one
        // would otherwise become the page.
        Ref folder_owner = owner_of(os, windows, page.folder.get());
        Ref mine = own_owner(os, windows);
        const double time_now = now();
        // The newest backup, or failing that the newest temporary page.
        Ref best;
        Ours best_kind = Ours::None;
        double best_modified = 0;
        each_of_ours(os, page, [&](PyObject* file, Ours kind) {
            // On Windows a temporary page may be cut short, and it has the
            // folder's access rights, not the page's: only backups go back.
            if (windows && kind == Ours::Temporary) return;
            const std::optional<double> modified = modified_if_regular(os, file);
            if (!modified) return;
            // One the sweep would remove is no page to go back either.
            if (kind == Ours::Temporary && time_now - *modified > kStaleSeconds) return;
            Ref owner = owner_of(os, windows, file);
            if (owner.get() == Py_None) return;  // unreadable: not known to be anyone's
            if (!equal(owner.get(), mine.get()) && !equal(owner.get(), folder_owner.get())) return;
            if (kind > best_kind || (kind == best_kind && *modified > best_modified)) {
                best = Ref::borrow(file);
                best_kind = kind;
                best_modified = *modified;
            }
        });
        if (best) move_without_replacing(os, windows, best.get(), page.real.get());
    } catch (...) {
        drop_exception();  // then the page is reported missing, as it is
    }
}

void sweep_stale_temporaries(PyObject* file_path) {
    try {
        Ref os_ref = lookup_global(k_os);
        PyObject* os = os_ref.get();
        const Beside page = beside(os, file_path);
        const double time_now = now();
        each_of_ours(os, page, [&](PyObject* file, Ours kind) {
            // A rename keeps a file's time, so a backup bears the old page's,
            // often days old: while its temporary page is there it is as old
            // as that one (a write of another process may be recovering it).
            Ref dated = Ref::borrow(file);
            if (kind == Ours::Backup) {
                Ref sibling = with_suffix(file, k_tmp_suffix);
                Ref there = frame::call_method(page.path.get(), k_lexists, sibling.get());
                if (truth(there.get())) dated = std::move(sibling);
            }
            const std::optional<double> modified = modified_if_regular(os, dated.get());
            if (modified && time_now - *modified > kStaleSeconds) {
                frame::call_method(os, k_remove, file);
            }
        });
    } catch (...) {
        drop_exception();
    }
}

namespace {

// --- the temporary page ---------------------------------------------------------------

// Tries at a free name: 37**8 names make a taken one rare, so running out
// means the folder answers oddly, and the page is then rewritten in place.
constexpr int kNameTries = 100;

Ref random_name(PyObject* os, const Beside& page) {
    Ref bytes = frame::call_method(os, k_urandom, k_random_bytes.get());
    char* data = nullptr;
    Py_ssize_t length = 0;
    check(PyBytes_AsStringAndSize(bytes.get(), &data, &length));
    unsigned long long value = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    char random[kRandomLength + 1];
    for (Py_ssize_t i = 0; i < kRandomLength; ++i) {
        random[i] = kRandomAlphabet[value % kAlphabetSize];
        value /= kAlphabetSize;
    }
    random[kRandomLength] = '\0';
    Ref name = own(PyUnicode_FromFormat("%U%s%U", page.prefix.get(), random, k_tmp_suffix.get()));
    return frame::call_method(page.path.get(), k_join, page.folder.get(), name.get());
}

// os.O_RDWR | os.O_CREAT | os.O_EXCL, and O_BINARY | O_NOINHERIT where the
// platform has them.
Ref creation_flags(PyObject* os) {
    Ref flags = own(PyObject_GetAttr(os, k_O_RDWR));
    for (PyObject* name : {k_O_CREAT.get(), k_O_EXCL.get(), k_O_BINARY.get(),
                           k_O_NOINHERIT.get()}) {
        Ref flag = frame::attr_or_missing(os, name);
        if (flag) flags = own(PyNumber_Or(flags.get(), flag.get()));
    }
    return flags;
}

struct Temporary {
    Ref fd;
    Ref name;
};

// A new file beside the page, only this user's to read until it is done.
// None when the folder will not have it (no permission, no room, no free
// name): the page itself may still be rewritten. Only a name that is there
// counts as taken: Windows refuses to open a folder's or a file's that is
// being deleted as it refuses a folder that takes no new files, and taking
// that for a taken name would try name after name.
std::optional<Temporary> make_temporary(PyObject* os, const Beside& page) {
    Ref flags = creation_flags(os);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        Ref name = random_name(os, page);
        PyObject* fd = PyObject_CallMethodObjArgs(os, k_open, name.get(), flags.get(),
                                                  k_owner_only.get(), nullptr);
        if (fd) return Temporary{Ref::steal(fd), std::move(name)};
        if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            PyErr_Clear();
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_OSError)) frame::raise_current();
        const bool refused = PyErr_ExceptionMatches(PyExc_PermissionError) != 0;
        PyErr_Clear();
        if (!refused) return std::nullopt;
        Ref there = frame::call_method(page.path.get(), k_lexists, name.get());
        if (!truth(there.get())) return std::nullopt;
    }
    return std::nullopt;
}

// (st_dev, st_ino) of a stat result: the file's identity.
Ref file_id(PyObject* info) {
    Ref device = own(PyObject_GetAttr(info, k_st_dev));
    Ref inode = own(PyObject_GetAttr(info, k_st_ino));
    return own(PyTuple_Pack(2, device.get(), inode.get()));
}

// --- putting it in the page's place -------------------------------------------------

// What became of one try at putting a file in the page's place.
enum class Replaced {
    Done,
    Refused,      // for want of permission, or the page is held open: try again
    Unsupported,  // not on this platform or file system: the plain rename instead
    PageGone,     // the old page moved to the backup's name, the new one not in its place
    Swapped,      // the temporary page's name no longer leads to the file we wrote
    Failed,       // otherwise; `error` says how
};

struct Outcome {
    Replaced kind;
    unsigned long error;
};

// Windows refuses to replace a page that another process holds open (a
// sharing violation), and virus scanners hold a new file for a moment after
// it was written: a refused step is tried again over a short, bounded wait.
constexpr int kReplaceTries = 5;
constexpr double kReplacePauses[kReplaceTries - 1] = {0.05, 0.1, 0.15, 0.2};

template <class Step>
Outcome retrying(Step step) {
    for (int attempt = 0;; ++attempt) {
        const Outcome outcome = step();
        if (outcome.kind != Replaced::Refused || attempt == kReplaceTries - 1) return outcome;
        Ref time = frame::import_module(k_time);
        Ref pause = own(PyFloat_FromDouble(kReplacePauses[attempt]));
        frame::call_method(time.get(), k_sleep, pause.get());
    }
}

// os.replace(tmp, page): the new file keeps its own owner, permissions and
// creation time.
Outcome rename_step(PyObject* os, PyObject* tmp, PyObject* page) {
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(os, k_replace, tmp, page, nullptr));
    if (done) return {Replaced::Done, 0};
    if (!PyErr_ExceptionMatches(PyExc_PermissionError)) frame::raise_current();
    PyErr_Clear();
    return {Replaced::Refused, 0};
}

bool refusal(unsigned long error) {
    return error == win_error::kAccessDenied || error == win_error::kSharingViolation ||
           error == win_error::kLockViolation;
}

// What ReplaceFileW's answer means for the two files (its documented errors).
Outcome replace_outcome(unsigned long error) {
    if (error == 0) return {Replaced::Done, 0};
    if (refusal(error) ||
        error == win_error::kUnableToRemoveReplaced ||  // both files kept their names
        error == win_error::kUnableToMoveReplacement) {  // so too, with a backup name given
        return {Replaced::Refused, error};
    }
    if (error == win_error::kUnableToMoveReplacement2) return {Replaced::PageGone, error};
    if (error == win_error::kInvalidFunction || error == win_error::kNotSupported ||
        error == win_error::kInvalidParameter || error == win_error::kCallNotImplemented) {
        return {Replaced::Unsupported, error};
    }
    return {Replaced::Failed, error};
}

Outcome move_step(const WindowsFiles& windows, PyObject* from, PyObject* to) {
    const unsigned long error = windows.move_new(from, to);
    if (error == 0) return {Replaced::Done, 0};
    return {refusal(error) ? Replaced::Refused : Replaced::Failed, error};
}

// What the page write knows of the temporary page, taken through its
// descriptor before it was closed.
struct Written {
    Ref owner;  // Windows: its owner
    Ref id;     // Windows: (st_dev, st_ino)
};

// Whether `tmp` still names the file that was written: whoever may write
// the folder may have put another file there since, which the system's
// replace, opening it by name, would give the page's access rights.
bool still_written(PyObject* os, PyObject* tmp, const Written& written) {
    PyObject* info = PyObject_CallMethodOneArg(os, k_lstat, tmp);
    if (!info) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) frame::raise_current();
        PyErr_Clear();
        return false;
    }
    Ref info_ref = Ref::steal(info);
    Ref id = file_id(info);
    return equal(id.get(), written.id.get());
}

// The page's name is free, the old page at `backup` and the new one at
// `tmp`: the new page goes there by name, or else the old one back (Refused:
// then rewrite it in place). Neither moves over a page that came back
// meanwhile. Should neither get there, the files are kept
// (`leftovers_hold_the_page`) for the next start to put one back.
Replaced put_a_page_back(PyObject* os, const WindowsFiles& windows, PyObject* tmp,
                         PyObject* page, PyObject* backup, bool& leftovers_hold_the_page) {
    leftovers_hold_the_page = true;
    const Outcome placed = retrying([&] { return move_step(windows, tmp, page); });
    if (placed.kind == Replaced::Done) {
        leftovers_hold_the_page = false;
        remove_quietly(os, backup);
        return Replaced::Done;
    }
    const Outcome back = retrying([&] { return move_step(windows, backup, page); });
    if (back.kind != Replaced::Done) windows.raise_error(back.error, backup, page);
    leftovers_hold_the_page = false;
    return Replaced::Refused;
}

// Puts the temporary file in the page's place keeping the page's security,
// where the platform can. Done, Refused (the page as it was: rewrite it in
// place) or Unsupported; should the page's name be left empty on the way, the
// old page or the new one is put there, or the files that hold them are kept
// (`leftovers_hold_the_page`) for the next start to put one back.
Replaced replace_keeping_security(PyObject* os, const WindowsFiles* windows, PyObject* tmp,
                                  PyObject* page, const Written& written,
                                  bool& leftovers_hold_the_page) {
    // POSIX keeps the owner and mode by fchown and fchmod before the rename.
    if (!windows) return Replaced::Unsupported;

    // The system's replace: the new file takes the page's access rights
    // (DACL), attributes, streams and creation time, which a rename would
    // lose, but keeps its own owner. So it is used only where the owners
    // are the same already; otherwise the page, rewritten in place, keeps
    // its owner. No flags: a page whose access rights cannot be carried over
    // is refused, and so rewritten in place, rather than replaced without
    // them. The old page goes to `backup` on its way out, so that a replace
    // failing half-way leaves it there under a name we know, never nowhere.
    Ref page_owner = windows->owner_of_path(page);
    if (written.owner.get() == Py_None || !equal(written.owner.get(), page_owner.get())) {
        return Replaced::Refused;
    }
    Ref backup = with_suffix(tmp, k_bak_suffix);
    const Outcome outcome = retrying([&]() -> Outcome {
        if (!still_written(os, tmp, written)) return {Replaced::Swapped, 0};
        return replace_outcome(windows->replace(page, tmp, backup.get()));
    });
    switch (outcome.kind) {
        case Replaced::Done:
            remove_quietly(os, backup.get());
            return Replaced::Done;
        case Replaced::Refused:
        case Replaced::Swapped:
            return Replaced::Refused;
        case Replaced::Unsupported:
            return Replaced::Unsupported;
        case Replaced::PageGone:
            return put_a_page_back(os, *windows, tmp, page, backup.get(),
                                   leftovers_hold_the_page);
        case Replaced::Failed:
            break;
    }
    // Failed otherwise: yet the old page may have moved out (a reply lost on
    // a network share), which only a look at the page tells.
    PyObject* info = PyObject_CallMethodOneArg(os, k_lstat, page);
    if (info) {
        Py_DECREF(info);
    } else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
        PyErr_Clear();
        if (put_a_page_back(os, *windows, tmp, page, backup.get(), leftovers_hold_the_page) ==
            Replaced::Done) {
            return Replaced::Done;
        }
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        leftovers_hold_the_page = true;  // whether they hold it is not known
    } else {
        frame::raise_current();
    }
    windows->raise_error(outcome.error, tmp, page);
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
    if (!equal(uid.get(), tmp_uid.get()) || !equal(gid.get(), tmp_gid.get())) {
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
    const WindowsFiles* windows = windows_files();
    // A linked page keeps its link: the link's target is what gets replaced.
    const Beside page = beside(os, file_path);
    PyObject* real = page.real.get();
    Ref page_stat = frame::call_method(os, k_stat, real);
    Ref nlink = own(PyObject_GetAttr(page_stat.get(), k_st_nlink));
    if (check(PyObject_RichCompareBool(nlink.get(), k_one, Py_GT))) return false;

    std::optional<Temporary> made = make_temporary(os, page);
    if (!made) return false;
    PyObject* fd = made->fd.get();
    PyObject* tmp = made->name.get();
    bool leftovers_hold_the_page = false;
    try {
        Ref file = open_descriptor(os, open, fd);
        bool owner_kept = false;
        Written written;
        const bool finished = frame::with(file.get(), kLineOpenWrite, at, [&](PyObject* f) {
            at(kLineWritelines);
            frame::call_method(f, k_writelines, new_lines);
            frame::call_method(f, k_flush);
            if (windows) {
                written.owner = windows->owner_of_descriptor(fd);
                Ref info = frame::call_method(os, k_fstat, fd);
                written.id = file_id(info.get());
            } else {
                owner_kept = keep_owner_and_mode(os, fd, page_stat.get());
            }
            frame::call_method(os, k_fsync, fd);
        });
        file = Ref();
        if (!finished) {
            // __exit__ swallowed a failed write: the page stays as it was.
            remove_quietly(os, tmp);
            return true;
        }
        at(kLineWritelines);
        switch (replace_keeping_security(os, windows, tmp, real, written,
                                         leftovers_hold_the_page)) {
            case Replaced::Done:
                return true;
            case Replaced::Unsupported:
                if (owner_kept && retrying([&] { return rename_step(os, tmp, real); }).kind ==
                                      Replaced::Done) {
                    return true;
                }
                break;
            default:
                break;
        }
        // Still refused, or the owner cannot be kept: the page could be
        // opened for writing, so it is rewritten in place rather than left
        // without the option.
        remove_quietly(os, tmp);
        return false;
    } catch (...) {
        Ref exc = frame::caught_exception();
        if (!leftovers_hold_the_page) remove_quietly(os, tmp);
        frame::reraise(std::move(exc));
    }
}

// The page's bytes, unless __exit__ swallowed the read's error.
Ref read_bytes(PyObject* open, PyObject* file_path, Lines& at) {
    Ref content;
    Ref reader = frame::call(open, file_path, k_mode_rb.get());
    frame::with(reader.get(), kLineOpenWrite, at,
                [&](PyObject* f) { content = frame::call_method(f, k_read); });
    return content;
}

// Whether the page's bytes decode and encode back to themselves in the
// encoding its text is written in. In a double-byte code page some do not
// (a character with two codes comes back as the other one), and the page
// would then change in lines that were never edited.
bool round_trips(PyObject* content, PyObject* encoding) {
    const char* name = PyUnicode_AsUTF8(encoding);
    if (!name) frame::raise_current();
    char* data = nullptr;
    Py_ssize_t length = 0;
    check(PyBytes_AsStringAndSize(content, &data, &length));
    try {
        Ref text = own(PyUnicode_Decode(data, length, name, "strict"));
        Ref again = own(PyUnicode_AsEncodedString(text.get(), name, "strict"));
        return equal(again.get(), content);
    } catch (...) {
        frame::exception_from_cpp();
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) frame::raise_current();
        PyErr_Clear();
        return false;
    }
}

// Writes `content` back as the page's bytes in the file that is there,
// best effort: the error that made it necessary is the one reported.
void put_back(PyObject* open, PyObject* file_path, PyObject* content) {
    Lines ignored{0};
    try {
        Ref file = frame::call(open, file_path, k_mode_rb_plus.get());
        frame::with(file.get(), 0, ignored, [&](PyObject* f) {
            frame::call_method(f, k_write, content);
            frame::call_method(f, k_truncate);
        });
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
    // naming the page, and nothing has changed yet. Its text is written in
    // the encoding this open chooses.
    Ref encoding;
    {
        Ref probe = frame::call(open.get(), file_path, k_mode_r_plus.get());
        encoding = frame::attr_or_missing(probe.get(), k_encoding);
        frame::call_method(probe.get(), k_close);
    }
    // The page's bytes are kept first, so that a rewrite in place that fails
    // part-way can put them back instead of leaving a cut page.
    Ref original = read_bytes(open.get(), file_path, at);
    if (!original) return;  // the read was swallowed by __exit__: nothing to fall back on
    if (encoding && PyUnicode_Check(encoding.get()) && PyBytes_Check(original.get()) &&
        !round_trips(original.get(), encoding.get())) {
        PyErr_Format(PyExc_ValueError,
                     "the text of %R does not encode back to the same bytes in %U; the page is "
                     "left as it was",
                     file_path, encoding.get());
        frame::raise_current();
    }
    Ref os = lookup_global(k_os);
    if (replace_page(os.get(), open.get(), file_path, new_lines, at)) return;

    // In place, as a last resort: the feature is kept where the folder may
    // not be written. The file that is there is opened, written and cut to
    // length (opening it anew for writing would replace it, which Windows
    // refuses for a hidden or system file), so it keeps its attributes.
    at(kLineOpenWrite);
    bool written = false;
    try {
        Ref file = frame::call(open.get(), file_path, k_mode_r_plus.get());
        written = frame::with(file.get(), kLineOpenWrite, at, [&](PyObject* f) {
            at(kLineWritelines);
            frame::call_method(f, k_writelines, new_lines);
            frame::call_method(f, k_truncate);
        });
    } catch (...) {
        Ref exc = frame::caught_exception();
        put_back(open.get(), file_path, original.get());
        frame::reraise(std::move(exc));
    }
    if (!written) put_back(open.get(), file_path, original.get());
}

}  // namespace kestrin

// The few Windows calls that the page write makes beside the interpreter's
// own: the system's replace, a move that never replaces, and the owners of
// files. On Windows they are the system's; elsewhere there are none, unless
// the test-only module puts a stand-in in their place, so that the logic
// which decides on Windows runs in the test suite too.
#pragma once

#include "../frame/ref.hpp"

namespace kestrin {

// System error codes (winerror.h) that the page write tells apart.
namespace win_error {
constexpr unsigned long kFileNotFound = 2, kAccessDenied = 5, kSharingViolation = 32,
                        kLockViolation = 33, kNotSupported = 50, kFileExists = 80,
                        kInvalidParameter = 87, kCallNotImplemented = 120, kAlreadyExists = 183,
                        kInvalidFunction = 1, kUnableToRemoveReplaced = 1175,
                        kUnableToMoveReplacement = 1176, kUnableToMoveReplacement2 = 1177;
}  // namespace win_error

class WindowsFiles {
public:
    // ReplaceFileW(page, replacement, backup) without flags: 0, or the error.
    virtual unsigned long replace(PyObject* page, PyObject* replacement,
                                  PyObject* backup) const = 0;
    // MoveFileExW(from, to) without MOVEFILE_REPLACE_EXISTING: 0, or the error
    // (kAlreadyExists or kFileExists when `to` is there).
    virtual unsigned long move_new(PyObject* from, PyObject* to) const = 0;
    // The owner of the file open as descriptor `fd` (a Python int), of the
    // file or folder at `path`, and the owner this process gives the files it
    // makes: objects compared with ==, or None where it cannot be read.
    virtual frame::Ref owner_of_descriptor(PyObject* fd) const = 0;
    virtual frame::Ref owner_of_path(PyObject* path) const = 0;
    virtual frame::Ref default_owner() const = 0;
    // Raises the OSError of `error`, naming the two paths.
    [[noreturn]] void raise_error(unsigned long error, PyObject* first, PyObject* second) const {
        set_error(error, first, second);
        frame::raise_current();
    }

protected:
    ~WindowsFiles() = default;
    // Sets the exception that raise_error raises.
    virtual void set_error(unsigned long error, PyObject* first, PyObject* second) const = 0;
};

// This build's Windows calls: the system's on Windows, else the stand-in put
// in place (null: none, the POSIX rules apply).
const WindowsFiles* windows_files();
// Test-only: `files` stands in for the Windows calls (null: none again).
void stand_in_for_windows(const WindowsFiles* files);

}  // namespace kestrin

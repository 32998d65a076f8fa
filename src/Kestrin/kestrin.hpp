// What the installer's parts share: the lines of its reference source text
// that traceback entries name (fixed numbers, not the C++ files' own lines),
// the names more than one part uses, and the parts' entry points.
#pragma once

#include "../frame/with.hpp"

namespace kestrin {

using frame::check;
using frame::Lines;
using frame::lookup_global;
using frame::own;
using frame::Ref;
using frame::Str;
using frame::truth;

// Lines of the module-level code ("init Kestrin").
constexpr int kInitImportOs = 1;
constexpr int kInitImportSys = 2;
constexpr int kInitCode1 = 35;
constexpr int kInitBasePath = 39;
constexpr int kInitFilePath = 40;
constexpr int kInitCall = 42;

// Lines of add_code_after_line.
constexpr int kLineDefine = 4;
constexpr int kLineOpenRead = 7;
constexpr int kLineReadlines = 8;
constexpr int kLineNewLines = 11;
constexpr int kLineFor = 13;
constexpr int kLineAppend = 14;
constexpr int kLineContains = 15;
constexpr int kLineEndswith = 17;
constexpr int kLineStrip = 18;
constexpr int kLineInsert = 19;
constexpr int kLineNotFound = 23;
constexpr int kLineOpenWrite = 27;
constexpr int kLineWritelines = 28;
constexpr int kLineExcept = 32;
constexpr int kLineErrorMessage = 33;

// Defined in page_write.cpp, which a test module links alone.
extern frame::Str k_os, k_path, k_dirname, k_join, k_open;

// page_edit.cpp: add_code_after_line(file_path, code_to_add, target_line).
frame::Ref add_code_after_line(PyObject* const* args, frame::Lines& at);

// page_write.cpp: writes `new_lines` as the page at `file_path`, so that
// the page is either the old text or the new one (see the file), as the
// statements at kLineOpenWrite and kLineWritelines.
void write_page(PyObject* file_path, PyObject* new_lines, frame::Lines& at);
// Puts back a page that is missing from its folder from a backup or
// temporary page of ours beside it, where a write that was cut short left
// one. Best effort: it never raises an Exception.
void restore_lost_page(PyObject* file_path);
// Removes temporary pages and backups that killed writes left beside the
// page. Best effort: it never raises an Exception.
void sweep_stale_temporaries(PyObject* file_path);

}  // namespace kestrin

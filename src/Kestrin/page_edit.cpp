// Editing the page: its lines read, the option inserted after the first
// line holding the anchor, and the page written again unless the option is
// already there; errors of the edit are printed, not raised.
#include "kestrin.hpp"

namespace kestrin {
namespace {

Str k_readlines{"readlines"}, k_endswith{"endswith"}, k_rstrip{"rstrip"}, k_lf{"\n"}, k_empty{""},
    k_mode_r{"r"}, k_encoding{"encoding"};

// print(message), where what the output's encoding cannot hold is shown as
// \xNN, \uNNNN escapes: a console's code page may lack a character of the
// page's path, and the line must not fail the import.
void print_line(PyObject* message) {
    Ref text = Ref::borrow(message);
    PyObject* out = PySys_GetObject("stdout");  // borrowed: held at once
    if (out && out != Py_None) {
        Ref stream = Ref::borrow(out);
        Ref encoding = frame::attr_or_missing(stream.get(), k_encoding);
        const char* name = encoding && PyUnicode_Check(encoding.get())
                               ? PyUnicode_AsUTF8(encoding.get())
                               : nullptr;
        if (encoding && PyUnicode_Check(encoding.get()) && !name) frame::raise_current();
        if (name) {
            Ref bytes = Ref::steal(PyUnicode_AsEncodedString(message, name, "backslashreplace"));
            Ref shown = bytes ? Ref::steal(PyUnicode_Decode(PyBytes_AS_STRING(bytes.get()),
                                                            PyBytes_GET_SIZE(bytes.get()), name,
                                                            "strict"))
                              : Ref();
            if (shown) {
                text = std::move(shown);
            } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
                PyErr_Clear();  // an encoding without a way back: printed as it is
            } else {
                frame::raise_current();
            }
        }
    }
    frame::print(text.get());
}

// Whether the line after the anchor line already is the text the edit would
// insert there: every process that imports the module asks for the same edit,
// and the host must not list the option once per start.
bool already_installed(PyObject* following, PyObject* code_to_add) {
    // `following` may be the page's last line, without its line feed.
    Ref ends = frame::call_method(following, k_endswith, k_lf.get());
    Ref line = truth(ends.get()) ? Ref::borrow(following)
                                 : own(PyNumber_Add(following, k_lf));
    // The anchor line's own line feed stands for the one code_to_add starts with.
    Ref inserted = own(PyNumber_Add(k_lf, line.get()));
    return check(PyObject_RichCompareBool(inserted.get(), code_to_add, Py_EQ)) != 0;
}

void edit_page(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, Lines& at) {
    at(kLineOpenRead);
    restore_lost_page(file_path);
    Ref open = lookup_global(k_open);
    Ref file = frame::call(open.get(), file_path, k_mode_r.get());
    Ref lines;
    frame::with(file.get(), kLineOpenRead, at, [&](PyObject* f) {
        at(kLineReadlines);
        lines = frame::call_method(f, k_readlines);
    });
    if (!lines) {
        // __exit__ swallowed the read's error: `lines` was never assigned.
        at(kLineFor);
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'lines' where it is not associated with a "
                        "value");
        frame::raise_current();
    }
    sweep_stale_temporaries(file_path);

    at(kLineNewLines);
    Ref new_lines = own(PyList_New(0));
    bool found = false;
    bool take_next = false;
    Ref following;  // the line after the first anchor line, if any
    frame::for_each(lines.get(), at, kLineFor, [&](PyObject* line) {
        if (take_next) {
            following = Ref::borrow(line);
            take_next = false;
        }
        at(kLineAppend);
        check(PyList_Append(new_lines.get(), line));
        at(kLineContains);
        const bool contains = check(PySequence_Contains(line, target_line)) != 0;
        if (contains && !found) {
            at(kLineEndswith);
            Ref ends = frame::call_method(line, k_endswith, k_lf.get());
            if (truth(ends.get())) {
                at(kLineStrip);
                Ref stripped = frame::call_method(line, k_rstrip, k_lf.get());
                check(PyList_SetItem(new_lines.get(), PyList_GET_SIZE(new_lines.get()) - 1,
                                     stripped.release()));
                take_next = true;
            }
            at(kLineInsert);
            check(PyList_Append(new_lines.get(), code_to_add));
            found = true;
        }
    });

    if (!found) {
        at(kLineNotFound);
        Ref shown = own(PyObject_Format(target_line, k_empty));
        Ref message = own(PyUnicode_FromFormat(
            "Target line '%U' not found in file. Code not added.", shown.get()));
        print_line(message.get());
        return;
    }
    at(kLineOpenWrite);
    if (following && already_installed(following.get(), code_to_add)) return;
    write_page(file_path, new_lines.get(), at);
}

}  // namespace

Ref add_code_after_line(PyObject* const* a, Lines& at) {
    try {
        edit_page(a[0], a[1], a[2], at);
    } catch (...) {
        frame::exception_from_cpp();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) frame::raise_current();
        at(kLineExcept);
        Ref e = frame::take_exception();
        frame::Handling handling(e.get());
        at(kLineErrorMessage);
        Ref shown = own(PyObject_Format(e.get(), k_empty));
        Ref message = own(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
        print_line(message.get());
    }
    return Ref::borrow(Py_None);
}


}  // namespace kestrin

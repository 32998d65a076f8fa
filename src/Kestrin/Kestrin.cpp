// The Kestrin installer module: importing it adds the strategy's option to
// the host's page, directly after the line of the host's Orvessa option.
// This file holds the module-level code; page_edit.cpp the edit, and
// page_write.cpp the writing of the page.
#include "kestrin.hpp"

namespace kestrin {

namespace {

Str k_sys{"sys"}, k_add_code_after_line{"add_code_after_line"}, k_code1{"code1"},
    k_base_path{"base_path"}, k_file_path_html{"file_path_html"}, k_file{"__file__"},
    k_meipass{"_MEIPASS"}, k_abspath{"abspath"}, k_index_html{"index.html"},
    k_option_text{"\n                                                <option value=\"Varnel\">VNL</option>\n"},
    k_anchor{"<option value=\"Orvessa\">Orvessa</option> "};

void bind(PyObject* module, PyObject* name, Ref value) {
    check(PyObject_SetAttr(module, name, value.get()));
}

const frame::Import kImports[] = {
    {kInitImportOs, "os", "os", {}, nullptr},
    {kInitImportSys, "sys", "sys", {}, nullptr},
};

// The exported function; traceback lines inside it are those of the
// installer's source text (the kLine constants above).
const frame::FunctionSpec kFunctions[] = {
    {"add_code_after_line", kLineDefine, add_code_after_line,
     {"file_path", "code_to_add", "target_line"}},
};

void populate(PyObject* m, Lines& at) {
    frame::run_imports(m, kImports, at);
    frame::bind_functions(m, at);
    at(kInitCode1);
    bind(m, k_code1, Ref::borrow(k_option_text));

    // getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__))):
    // the fallback is computed even when the attribute is there.
    at(kInitBasePath);
    {
        Ref sys = lookup_global(k_sys);
        Ref os = lookup_global(k_os);
        Ref path = own(PyObject_GetAttr(os.get(), k_path));
        Ref dirname = own(PyObject_GetAttr(path.get(), k_dirname));
        Ref abspath = own(PyObject_GetAttr(path.get(), k_abspath));
        Ref file = lookup_global(k_file);
        Ref absolute = frame::call(abspath.get(), file.get());
        Ref base_path = frame::call(dirname.get(), absolute.get());
        Ref meipass = frame::attr_or_missing(sys.get(), k_meipass);
        if (meipass) base_path = std::move(meipass);
        bind(m, k_base_path, std::move(base_path));
    }

    at(kInitFilePath);
    {
        Ref os = lookup_global(k_os);
        Ref path = own(PyObject_GetAttr(os.get(), k_path));
        Ref base_path = lookup_global(k_base_path);
        bind(m, k_file_path_html,
             frame::call_method(path.get(), k_join, base_path.get(), k_index_html.get()));
    }

    at(kInitCall);
    {
        Ref function = lookup_global(k_add_code_after_line);
        Ref file_path_html = lookup_global(k_file_path_html);
        Ref code1 = lookup_global(k_code1);
        frame::call(function.get(), file_path_html.get(), code1.get(), k_anchor.get());
    }
}

}  // namespace
}  // namespace kestrin

const frame::ModuleSpec frame::this_module = {
    "Kestrin", "Kestrin.cpp", nullptr, &kestrin::populate, frame::table(kestrin::kFunctions),
};

PyMODINIT_FUNC PyInit_Kestrin(void) { return frame::init_module(); }

// The draw sources' calls into the interpreter: the interpreter's own
// randint, the stock getrandbits, and the native sources' checkpoints.
#include "draws.hpp"

#include "betting_model.hpp"
#include "pacing.hpp"
#include "stock.hpp"
#include "varnel.hpp"

namespace varnel::draws {
namespace {

frame::Str k_randint{"randint"};
frame::Int k_six_bits{6};

}  // namespace

Ref InterpreterDraws::next() {
    Ref random = frame::lookup_global(k_random);
    return frame::call_method(random.get(), k_randint, k_zero.get(), k_thirty_six.get());
}

long BitsDraws::next() {
    for (;;) {
        PyObject* argv[] = {generator_.get(), k_six_bits.get()};
        Ref bits = frame::own(PyObject_Vectorcall(g_getrandbits.get(), argv, 2, nullptr));
        long n = PyLong_AsLong(bits.get());
        if (n == -1 && PyErr_Occurred()) frame::raise_current();
        if (n < 37) return n;
    }
}

bool NativeDraws::still_holds() {
    let_other_threads_run_now_and_then();
    frame::check(PyErr_CheckSignals());
    Choice again = choose();
    return again.source != Source::Interpreter && again.generator.get() == generator_.get();
}

}  // namespace varnel::draws

// Live play at a real table through the host.
#include "betting_model.hpp"
#include "host.hpp"
#include "varnel.hpp"

namespace varnel {
namespace {

using frame::Lines;
using frame::Ref;

frame::FunctionSpec strategy_spec = {"Varnel_Strategy",
                                     "Varnel.Varnel_Strategy",
                                     44,
                                     11,
                                     {"casino", "table", "currency", "base_unit", "initial_balance",
                                      "goal", "max_loss", "number", "to_addr", "version",
                                      "liveStats"},
                                     {},
                                     {}};

Ref Varnel_Strategy(PyObject* const*, Lines& at) {
    at(__LINE__);
    PyErr_SetString(PyExc_NotImplementedError, "live play is not available yet");
    frame::raise_current();
}

}  // namespace

Ref make_Varnel_Strategy() { return frame::make_function<strategy_spec, Varnel_Strategy>(); }

}  // namespace varnel

// The host application's modules as Varnel calls them. Every call looks the
// module global up afresh, then the attribute, then calls it positionally.
#pragma once

#include "../frame/call.hpp"

namespace varnel::host {

// Module globals bound at load.
extern frame::Str Rovanta, Daro_Zarar;

// Rovanta operations.
extern frame::Str get_base_units, is_light, mute, speak_message, max_bets, can_I_bet,
    bet_time_closed, result_check, optimize_bet_placement, find_best_combination,
    click_at_base_unit, click_on_number, click_at_double, format_time, save_balance, save_data,
    send_email;

// Daro_Zarar.LiveGraph and the graph object's methods.
extern frame::Str LiveGraph, update_graph, keep_alive, run;

// Rovanta.<op>(args...)
template <class... A>
frame::Ref rovanta(PyObject* op, A... args) {
    return frame::call_global(Rovanta, op, args...);
}

}  // namespace varnel::host

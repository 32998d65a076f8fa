/*
 * Holds the names by which live play reaches the host's Python objects at run time, so a misspelt
 * one still compiles and fails only when its call runs.
 */
#include "host.hpp"

namespace varnel::host {

frame::Str Rovanta{"Rovanta"}, Daro_Zarar{"Daro_Zarar"};

// send_email is fetched as an attribute and called separately, because rovanta() passes no keyword
// arguments and the report needs from_addr.
frame::Str get_base_units{"get_base_units"}, is_light{"is_light"}, mute{"mute"},
    speak_message{"speak_message"}, max_bets{"max_bets"}, can_I_bet{"can_I_bet"},
    bet_time_closed{"bet_time_closed"}, result_check{"result_check"},
    optimize_bet_placement{"optimize_bet_placement"},
    find_best_combination{"find_best_combination"}, click_at_base_unit{"click_at_base_unit"},
    click_on_number{"click_on_number"}, click_at_double{"click_at_double"},
    format_time{"format_time"}, save_balance{"save_balance"}, save_data{"save_data"},
    send_email{"send_email"};

// update_graph is followed by keep_alive on every refresh; run comes last, after the report call.
frame::Str LiveGraph{"LiveGraph"}, update_graph{"update_graph"}, keep_alive{"keep_alive"},
    run{"run"};

}  // namespace varnel::host

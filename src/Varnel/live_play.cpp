// Live play at a real table through the host: start-up, the spin cycle, bet
// placement and the end-of-session report of Varnel_Strategy.
#include "betting_model.hpp"
#include "host.hpp"
#include "varnel.hpp"

// VARNEL_SUPPORT_ADDRESS, the from_addr of session reports, is a build
// setting: its one default is in CMakeLists.txt.

namespace varnel {
namespace {

using frame::check;
using frame::Lines;
using frame::own;
using frame::Ref;
using frame::truth;

using Model = BettingModel<GenericNumbers>;

frame::Str k_sleep{"sleep"}, k_now{"now"},
    k_date{"date"}, k_strftime{"strftime"}, k_date_format{"%d/%m/%Y"}, k_items{"items"},
    k_live_stats{"Live Stats"}, k_tag{"VNL"}, k_icon{"assets/Rovanta_logo.ico"},
    k_old_way{"Old way"}, k_int{"int"}, k_len{"len"}, k_from_addr{"from_addr"}, k_support_address{VARNEL_SUPPORT_ADDRESS};
// The end words, indexed by Outcome.
frame::Str k_words[kOutcomes] = {frame::Str{kOutcomeWords[0]}, frame::Str{kOutcomeWords[1]},
                                 frame::Str{kOutcomeWords[2]}, frame::Str{kOutcomeWords[3]}};
frame::Int k_one{1}, k_seven{7};
frame::Float k_tenth{0.1}, k_fifth{0.2};

// time.sleep(seconds), through the module global.
void sleep(PyObject* seconds) { frame::call_global(k_time, k_sleep, seconds); }

[[noreturn]] void need_more_values(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    frame::raise_current();
}

// `first, second = value`: exactly two values, or ValueError.
void unpack_pair(PyObject* value, Ref& first, Ref& second) {
    if (!Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(value)->tp_name);
        frame::raise_current();
    }
    Ref it = own(PyObject_GetIter(value));
    Ref a = Ref::steal(PyIter_Next(it.get()));
    if (!a) {
        if (PyErr_Occurred()) frame::raise_current();
        need_more_values(0);
    }
    Ref b = Ref::steal(PyIter_Next(it.get()));
    if (!b) {
        if (PyErr_Occurred()) frame::raise_current();
        need_more_values(1);
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(2));
        frame::raise_current();
    }
    if (PyErr_Occurred()) frame::raise_current();
    first = std::move(a);
    second = std::move(b);
}

// What the session hands through to the host unchanged.
struct Ids {
    PyObject* casino;
    PyObject* table;
    PyObject* currency;
    PyObject* version;
};

// One chip on the number, then a pause of 0.1 second.
void click_number(const Ids& id, PyObject* number, Lines& at) {
    at(__LINE__);
    host::rovanta(host::click_on_number, id.casino, id.table, number);
    at(__LINE__);
    sleep(k_tenth);
}

// for number in group: body(number). The group is the model's own list,
// which no host call can change; each number is held while it is used.
template <class F>
void for_each_number(PyObject* group, F&& body) {
    for (Py_ssize_t n = 0; n < PyList_GET_SIZE(group); ++n) {
        Ref number = Ref::borrow(PyList_GET_ITEM(group, n));
        body(number.get());
    }
}

// The graph, updated with the history and the stake, then kept alive.
void update_graph(PyObject* graph, PyObject* spins, PyObject* balances, PyObject* stake,
                  Lines& at) {
    frame::call_method(graph, host::update_graph, k_tag.get(), spins, balances, stake);
    at(__LINE__);
    frame::call_method(graph, host::keep_alive);
}

// Lays the stake on the current group, the way the host says the table's
// chips make it up.
void place_bets(const Ids& id, const Model& model, Lines& at) {
    PyObject* group = model.group();
    at(__LINE__);
    Ref stake = round2_object(model.bet_amount.get());
    Ref method = host::rovanta(host::optimize_bet_placement, id.casino, id.table, id.currency,
                               k_six.get(), stake.get(), id.version);
    Ref old_way = own(PyObject_RichCompare(method.get(), k_old_way, Py_EQ));
    if (truth(old_way.get())) {
        at(__LINE__);
        Ref per_number = model.stake_per_number();
        Ref unit_counts_dict = host::rovanta(host::find_best_combination, id.casino, id.table,
                                             id.currency, per_number.get(), id.version);
        at(__LINE__);
        Ref items = frame::call_method(unit_counts_dict.get(), k_items);
        frame::for_each(items.get(), at, __LINE__, [&](PyObject* item) {
            Ref base_unit_1, count;
            unpack_pair(item, base_unit_1, count);
            at(__LINE__);
            host::rovanta(host::click_at_base_unit, id.casino, id.table, id.currency,
                          base_unit_1.get(), model.balance.get(), model.initial_balance.get(),
                          id.version);
            for_each_number(group, [&](PyObject* number) {
                at(__LINE__);
                Ref clicks = frame::call(builtin(kRange), count.get());
                frame::for_each(clicks.get(), at, __LINE__,
                                [&](PyObject*) { click_number(id, number, at); });
            });
        });
        return;
    }

    // Optimised: one chip per number, then the doubling control. The first
    // answer only chose the method; the placement comes from a second one.
    at(__LINE__);
    Ref answer = host::rovanta(host::optimize_bet_placement, id.casino, id.table, id.currency,
                               k_six.get(), stake.get(), id.version);
    Ref bets, doubles;
    unpack_pair(answer.get(), bets, doubles);
    at(__LINE__);
    Ref len = frame::lookup_global(k_len);
    Ref length = frame::call(len.get(), bets.get());
    const Py_ssize_t n_bets = PyNumber_AsSsize_t(length.get(), PyExc_OverflowError);
    if (n_bets == -1 && PyErr_Occurred()) frame::raise_current();
    for (Py_ssize_t i = 0; i < n_bets; ++i) {
        at(__LINE__);
        Ref index = own(PyLong_FromSsize_t(i));
        Ref chip = own(PyObject_GetItem(bets.get(), index.get()));
        Ref chip_set = own(PyObject_RichCompare(chip.get(), k_zero, Py_NE));
        if (truth(chip_set.get())) {
            at(__LINE__);
            chip = own(PyObject_GetItem(bets.get(), index.get()));
            host::rovanta(host::click_at_base_unit, id.casino, id.table, id.currency, chip.get(),
                          model.balance.get(), model.initial_balance.get(), id.version);
            for_each_number(group, [&](PyObject* number) { click_number(id, number, at); });
        }
        at(__LINE__);
        Ref presses = own(PyObject_GetItem(doubles.get(), index.get()));
        Ref any_press = own(PyObject_RichCompare(presses.get(), k_zero, Py_NE));
        if (truth(any_press.get())) {
            at(__LINE__);
            presses = own(PyObject_GetItem(doubles.get(), index.get()));
            Ref range = frame::call(builtin(kRange), presses.get());
            frame::for_each(range.get(), at, __LINE__, [&](PyObject*) {
                at(__LINE__);
                host::rovanta(host::click_at_double, id.casino, id.table,
                              model.initial_balance.get(), id.version);
                at(__LINE__);
                sleep(k_fifth);
            });
        }
    }
}

// round(bet_amount / 6, 2) <op> Rovanta.max_bets(casino, table)[0], the
// table's limit asked afresh.
bool compare_with_table_limit(const Ids& id, const Model& model, int op) {
    Ref per_number = model.stake_per_number();
    Ref limits = host::rovanta(host::max_bets, id.casino, id.table);
    Ref limit = own(PyObject_GetItem(limits.get(), k_zero));
    Ref answer = own(PyObject_RichCompare(per_number.get(), limit.get(), op));
    return truth(answer.get());
}

// The graph exists only if liveStats was true at start-up; a liveStats whose
// truth changes later finds it missing, as a local never assigned would be.
PyObject* graph(const Ref& daro_zarar) {
    if (!daro_zarar) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'daro_zarar' where it is not associated "
                        "with a value");
        frame::raise_current();
    }
    return daro_zarar.get();
}

bool table_says(PyObject* op, const Ids& id) {
    Ref answer = host::rovanta(op, id.casino, id.table);
    return truth(answer.get());
}

// spins.append(spin - 1); balances.append(balance)
void record(PyObject* spins, PyObject* balances, long long spin, const Model& model) {
    Ref x = own(PyLong_FromLongLong(spin - 1));
    check(PyList_Append(spins, x.get()));
    check(PyList_Append(balances, model.balance.get()));
}

}  // namespace

// Varnel_Strategy(casino, table, currency, base_unit, initial_balance, goal,
//                 max_loss, number, to_addr, version, liveStats)
Ref Varnel_Strategy(PyObject* const* a, Lines& at) {
    const Ids id{a[0], a[1], a[2], a[9]};
    PyObject* base_unit = a[3];
    PyObject* to_addr = a[8];
    PyObject* liveStats = a[10];

    // --- Start-up.
    at(__LINE__);
    Ref start = frame::call_global(k_time, k_time);
    Model model;
    at(__LINE__);
    model.set_up(base_unit, a[4], a[5], a[6]);
    at(__LINE__);
    long long spin = 1;
    Ref spins = own(PyList_New(0));
    Ref balances = own(PyList_New(0));
    bool just_start = true;

    bool mute_called = false;
    bool message_told = false;
    for (;;) {
        at(__LINE__);
        if (!table_says(host::is_light, id)) break;
        if (!mute_called) {
            at(__LINE__);
            host::rovanta(host::mute, id.casino, id.table);
            mute_called = true;
        }
        if (!message_told) {
            at(__LINE__);
            host::rovanta(host::speak_message);
            at(__LINE__);
            sleep(k_seven);
            at(__LINE__);
            host::rovanta(host::speak_message);
            message_told = true;
        }
    }

    Ref daro_zarar;
    at(__LINE__);
    if (truth(liveStats)) {
        at(__LINE__);
        daro_zarar = frame::call_global(host::Daro_Zarar, host::LiveGraph, k_live_stats.get(),
                                        k_tag.get(), k_icon.get(), model.initial_balance.get());
        at(__LINE__);
        Ref first_x = own(PyList_New(0));
        check(PyList_Append(first_x.get(), k_zero));
        Ref first_y = own(PyList_New(0));
        check(PyList_Append(first_y.get(), model.initial_balance.get()));
        update_graph(graph(daro_zarar), first_x.get(), first_y.get(), k_zero, at);
    }

    // --- Spin cycle.
    //
    // A stake leaves the balance only when it was laid, and it is settled
    // only against the spin it was laid for:
    //  * betting closed at the start of a pass: nothing is recorded, laid,
    //    deducted or settled; the pass pauses 1 second and goes back to the
    //    window test (it still counts as the first pass, so the next open
    //    pass feeds the graph);
    //  * once a stake is laid and deducted, the pass pauses 1 second and then
    //    waits for its spin in two steps, each polled with a 1-second pause
    //    after every false answer: first until bet_time_closed answers true
    //    (can_I_bet is not asked meanwhile), then until can_I_bet answers
    //    true (bet_time_closed is not asked again: betting reopening is what
    //    follows the close). No window test and no new stake meanwhile.
    // With true answers throughout this is: can_I_bet, record, graph, bets,
    // stake, sleep(1), bet_time_closed, can_I_bet, result_check, settle.
    Ref result;
    for (;;) {
        at(__LINE__);
        if (!model.covers_stake() || !model.below_goal() ||
            !compare_with_table_limit(id, model, Py_LE)) {
            break;
        }

        at(__LINE__);
        const bool open = table_says(host::can_I_bet, id);
        if (open) {
            at(__LINE__);
            record(spins.get(), balances.get(), spin, model);
            at(__LINE__);
            if (!just_start && truth(liveStats)) {
                at(__LINE__);
                Ref stake = round2_object(model.bet_amount.get());
                update_graph(graph(daro_zarar), spins.get(), balances.get(), stake.get(), at);
            }
            at(__LINE__);
            place_bets(id, model, at);
        }
        just_start = false;
        if (!open) {
            at(__LINE__);
            sleep(k_one);
            continue;
        }

        at(__LINE__);
        model.take_stake();
        at(__LINE__);
        sleep(k_one);
        for (;;) {
            at(__LINE__);
            if (table_says(host::bet_time_closed, id)) break;
            at(__LINE__);
            sleep(k_one);
        }
        for (;;) {
            at(__LINE__);
            if (table_says(host::can_I_bet, id)) break;
            at(__LINE__);
            sleep(k_one);
        }

        at(__LINE__);
        spin += 1;
        result = host::rovanta(host::result_check, id.casino, id.table, k_one.get());
        at(__LINE__);
        if (!model.settle(result.get())) break;
    }

    at(__LINE__);
    record(spins.get(), balances.get(), spin, model);
    at(__LINE__);
    if (truth(liveStats)) {
        at(__LINE__);
        update_graph(graph(daro_zarar), spins.get(), balances.get(), k_zero, at);
    }

    at(__LINE__);
    const Outcome outcome = end_word(
        model,
        [&] {
            at(__LINE__);
            return compare_with_table_limit(id, model, Py_GT);
        },
        [&] { at(__LINE__); });
    result = Ref::borrow(k_words[static_cast<int>(outcome)].get());

    // --- End and report.
    at(__LINE__);
    Ref end = frame::call_global(k_time, k_time);
    at(__LINE__);
    Ref elapsed = own(PyNumber_Subtract(end.get(), start.get()));
    Ref int_type = frame::lookup_global(k_int);
    Ref seconds = frame::call(int_type.get(), elapsed.get());
    Ref total_time = host::rovanta(host::format_time, seconds.get());
    at(__LINE__);
    Ref now = frame::call_global(k_datetime, k_now);
    Ref current_date = frame::call_method(now.get(), k_date);
    at(__LINE__);
    Ref formatted_date = frame::call_method(current_date.get(), k_strftime, k_date_format.get());
    at(__LINE__);
    host::rovanta(host::save_balance, spins.get());
    at(__LINE__);
    host::rovanta(host::save_balance, balances.get());

    at(__LINE__);
    PyObject* const row[] = {formatted_date.get(),        id.casino,          k_tag.get(),
                             base_unit,                   model.initial_balance.get(),
                             model.goal.get(),            model.balance.get(),
                             result.get(),                total_time.get()};
    Ref summary = own(PyList_New(0));
    for (PyObject* item : row) check(PyList_Append(summary.get(), item));
    host::rovanta(host::save_data, summary.get());

    at(__LINE__);
    Ref send_email = own(PyObject_GetAttr(frame::lookup_global(host::Rovanta).get(),
                                          host::send_email));
    PyObject* argv[] = {nullptr,
                        id.casino,
                        id.table,
                        to_addr,
                        result.get(),
                        id.currency,
                        base_unit,
                        model.initial_balance.get(),
                        model.balance.get(),
                        model.goal.get(),
                        total_time.get(),
                        k_tag.get(),
                        k_support_address.get()};
    Ref kwnames = own(PyTuple_Pack(1, k_from_addr.get()));
    own(PyObject_Vectorcall(send_email.get(), argv + 1, 11 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                            kwnames.get()));

    at(__LINE__);
    if (truth(liveStats)) {
        at(__LINE__);
        frame::call_method(graph(daro_zarar), host::run);
    }
    return Ref::borrow(Py_None);
}

}  // namespace varnel

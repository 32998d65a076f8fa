"""Plain-Python model of one live session, used as a test oracle.

Written from the behaviour the module must have, not from its C++ source. The
host modules, `time` and `datetime` are passed in, so the oracle can run
against the same recording stand-ins as the module.

A stake is laid, deducted and settled once per spin: a pass that finds
betting closed only pauses, and a laid stake waits on the table (first for
the close, then for the reopening) until its number is read.
"""
from oracle import GROUPS, PROG

TAG = "VNL"


def place_bets(Rovanta, time, casino, table, currency, version, bet_amount, balance,
               initial_balance, group):
    if Rovanta.optimize_bet_placement(casino, table, currency, 6, round(bet_amount, 2),
                                      version) == "Old way":
        unit_counts_dict = Rovanta.find_best_combination(casino, table, currency,
                                                         round(bet_amount / 6, 2), version)
        for base_unit_1, count in unit_counts_dict.items():
            Rovanta.click_at_base_unit(casino, table, currency, base_unit_1, balance,
                                       initial_balance, version)
            for number in group:
                for click in range(count):
                    Rovanta.click_on_number(casino, table, number)
                    time.sleep(0.1)
    else:
        bets, doubles = Rovanta.optimize_bet_placement(casino, table, currency, 6,
                                                       round(bet_amount, 2), version)
        for i in range(len(bets)):
            if bets[i] != 0:
                Rovanta.click_at_base_unit(casino, table, currency, bets[i], balance,
                                           initial_balance, version)
                for number in group:
                    Rovanta.click_on_number(casino, table, number)
                    time.sleep(0.1)
            if doubles[i] != 0:
                for j in range(doubles[i]):
                    Rovanta.click_at_double(casino, table, initial_balance, version)
                    time.sleep(0.2)


def live_session(Rovanta, Daro_Zarar, time, datetime, from_addr,
                 casino, table, currency, base_unit, initial_balance, goal, max_loss,
                 number, to_addr, version, liveStats):
    start = time.time()
    initial_balance = round(initial_balance, 2)
    balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    prog = list(PROG)
    groups = [list(g) for g in GROUPS]
    group_index = 0
    counter = 0
    bet_amount = round(6 * base_unit, 2)

    spin = 1
    spins = []
    balances = []
    just_start = True

    mute_called = False
    message_told = False
    while Rovanta.is_light(casino, table):
        if not mute_called:
            Rovanta.mute(casino, table)
            mute_called = True
        if not message_told:
            Rovanta.speak_message()
            time.sleep(7)
            Rovanta.speak_message()
            message_told = True

    if liveStats:
        daro_zarar = Daro_Zarar.LiveGraph("Live Stats", TAG, "assets/Rovanta_logo.ico",
                                          initial_balance)
        daro_zarar.update_graph(TAG, [0], [initial_balance], 0)
        daro_zarar.keep_alive()

    while (balance >= initial_balance - max_loss + round(bet_amount, 2)
           and balance < initial_balance + goal
           and round(bet_amount / 6, 2) <= Rovanta.max_bets(casino, table)[0]):
        if not Rovanta.can_I_bet(casino, table):
            just_start = False
            time.sleep(1)
            continue
        spins.append(spin - 1)
        balances.append(balance)
        if not just_start and liveStats:
            daro_zarar.update_graph(TAG, spins, balances, round(bet_amount, 2))
            daro_zarar.keep_alive()
        place_bets(Rovanta, time, casino, table, currency, version, bet_amount, balance,
                   initial_balance, groups[group_index])
        just_start = False

        balance -= round(bet_amount, 2)
        balance = round(balance, 2)
        time.sleep(1)
        while not Rovanta.bet_time_closed(casino, table):
            time.sleep(1)
        while not Rovanta.can_I_bet(casino, table):
            time.sleep(1)

        spin += 1
        result = Rovanta.result_check(casino, table, 1)
        if result in groups[group_index]:
            balance += 36 * round(bet_amount / 6, 2)
            balance = round(balance, 2)
            bet_amount = round(6 * base_unit, 2)
            group_index = int((group_index + 1) % 6)
            counter = 0
        else:
            counter += 1
            if counter >= len(prog):
                break
            bet_amount = round(prog[counter] * 6 * base_unit, 2)

    spins.append(spin - 1)
    balances.append(balance)
    if liveStats:
        daro_zarar.update_graph(TAG, spins, balances, 0)
        daro_zarar.keep_alive()

    if balance >= initial_balance + goal:
        result = "Won"
    elif (balance < initial_balance - max_loss + round(bet_amount, 2)
          and balance != initial_balance):
        result = "Lost"
    elif round(bet_amount / 6, 2) > Rovanta.max_bets(casino, table)[0]:
        result = "Table Limit"
    else:
        result = "Tied"

    end = time.time()
    total_time = Rovanta.format_time(int(end - start))
    current_date = datetime.now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")
    Rovanta.save_balance(spins)
    Rovanta.save_balance(balances)
    Rovanta.save_data([formatted_date, casino, TAG, base_unit, initial_balance, goal, balance,
                       result, total_time])
    Rovanta.send_email(casino, table, to_addr, result, currency, base_unit, initial_balance,
                       balance, goal, total_time, TAG, from_addr=from_addr)
    if liveStats:
        daro_zarar.run()
    return None

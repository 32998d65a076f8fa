"""python -m varnel_odds as a player uses it: the figures, tables, CSV, JSON
and plots it prints for the library's answers, and its one-line errors."""
import csv
import io
import json
import os
import re
import subprocess
import sys

import pytest

import varnel_odds
from varnel_odds import compare, evenings, odds, sessions, sweep
from varnel_odds.cli import main
from varnel_odds.reports import likely_ends

from oracle import PROG


def run_main(*argv):
    out = io.StringIO()
    assert main(list(argv), out=out) == 0
    return out.getvalue()


def test_command_line_prints_the_figures():
    text = run_main("1", "1000", "100", "500")
    assert "78.64 %" in text
    assert "21.36 %" in text
    assert "expected loss per session" in text
    # Two decimals on every row of chances, however small.
    assert "  exhausts the progression           0.00 %\n" in text


def test_plotted_bars_hold_equal_runs_of_the_lattice():
    # Totals every 6 over 301 points, in at most 80 bars: four points a bar.
    # Bars of a fixed fraction of the range would hold three or four by turns.
    import numpy as np
    from varnel_odds.plots import _lattice_bars

    values = -900.0 + 6 * np.arange(301)
    which, width, centres = _lattice_bars(values, 6.0, 80)
    counts = np.bincount(which)
    assert len(centres) == len(counts) <= 80 and width == 24
    assert set(counts[:-1]) == {4} and counts[-1] == 1
    # Each bar is centred over the points it holds.
    for bar, centre in enumerate(centres):
        held = values[which == bar]
        assert held.min() - 3 <= centre - width / 2 < held.min()


def test_command_line_compares_candidates_and_plots(tmp_path):
    plot = tmp_path / "odds.png"
    text = run_main("1000", "100", "500", "--candidates", "0.1", "0.2", "0.5", "1", "2", "5",
                    "--plot", str(plot))
    assert "Best base unit: 0.2 (78.88 %)" in text
    for percent in ("78.76", "78.88", "78.71", "78.64", "76.81", "72.10"):
        assert percent in text
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# Every bad input: one line on stderr, nothing on stdout, exit status 2.
# "{tmp}" stands for a fresh folder; a None module hides matplotlib.
@pytest.mark.parametrize("argv, text", [
    ([], "give BASE_UNIT STARTING_BALANCE GOAL LOSS_LIMIT (for example 1 1000 100 300); "
         "--help explains"),
    (["0", "1000", "100", "500"], "base unit must be positive"),
    (["1", "1000", "nan", "500"], "goal must be finite"),
    (["1000", "100", "500"], "--candidates"),
    (["1", "1000", "x", "500"], "not a number"),
    (["1", "1" * 401, "100", "500"], "starting balance must be at most 2**32"),
    (["1", "1" * 5000, "100", "500"], "number too large"),
    (["1e308", "1000", "100", "500"], "base unit must be at most 2**32"),
    (["1", "1000", "100", str(2**33)], "loss limit must be at most 2**32"),
    # The loss limit and the goal as the screen shows them, signs and all.
    (["1", "1000", "100", "-300"],
     "loss limit must be positive, got -300: give it as an amount, 300 for -300"),
    (["1", "1000", "-100", "300"],
     "goal must be positive, got -100: give it as an amount, 100 for +100"),
    (["1,5", "1000", "100", "300"], "not a number: '1,5'; write decimals with a point (1.5)"),
    (["1000", "100", "300", "--candidates", "1", "0"], "base unit must be positive, got 0"),
    (["0.1", "1000", "100", "500", "--max-states", "10"], "more than 10 reachable"),
    (["1000", "100", "500", "--candidates", "1", "--max-states", "10"], "more than 10 reachable"),
    (["1", "1000", "100", "500", "--max-states", str(2**40)], "max_states must be from 1"),
    (["1", "1000", "100", "500", "--max-states", "1" * 5000], "--max-states"),
    (["1", "1000", "100", "500", "--plot", "{tmp}/missing/x.png"], "--plot: no folder"),
    (["1", "1000", "100", "500", "--plot", ""], "--plot: no file name"),
    (["1", "1000", "100", "500", "--plot", "{tmp}"], "--plot: cannot write"),
    (["1", "1000", "100", "500", "--plot", "{tmp}/x.png", None],
     "-m pip install matplotlib"),
    (["1", "1000", "100", "500", "--sweep", "goal", "10", "5", "1"], "TO must not be below"),
    (["1", "1000", "100", "500", "--sweep", "goal", "10", "50", "0"], "STEP must be positive"),
    (["1", "1000", "100", "500", "--sweep", "goal", "1", "1e9", "1"], "more than 10000 points"),
    (["1", "1000", "100", "500", "--sweep", "max_loss", "0.01", "100.01", "0.01"],
     "more than 10000 points"),
    (["1", "1000", "100", "500", "--sweep", "balance", "1", "5", "1"], "goal or max_loss"),
    (["1", "1000", "100", "500", "--sweep", "goal", "1", "x", "1"], "not a number"),
    (["1", "1000", "100", "500", "--sweep", "goal", "0", "10", "5"], "goal must be positive"),
    (["1", "1000", "100", "500", "--sweep", "max_loss", "-5", "10", "5"],
     "loss limit must be positive, got -5"),
    (["1", "1000", "100", "500", "--sweep", "goal", "1", "nan", "1"], "must be finite numbers"),
    (["1", "1000", "100", "500", "--sweep", "goal", "nan", "5", "1"], "must be finite numbers"),
    (["1", "1000", "100", "500", "--sweep", "goal", "1", "5", "nan"], "must be finite numbers"),
    (["1", "1000", "100", "500", "--sweep", "max_loss", "1", "1e999", "1e999"],
     "must be finite numbers"),
    (["1", "1000", "100", "500", "--sweep", "goal", "1", "inf", "1"], "must be finite numbers"),
    (["1000", "100", "500", "--candidates", "1", "--sweep", "goal", "1", "5", "1"],
     "--sweep needs"),
    (["1", "1000", "100", "500", "--by", "cost"], "invalid choice"),
    (["1", "1000", "100", "300", "--by", "loss"], "--by picks among --candidates"),
    (["1", "1000", "100", "300", "--plot", "{tmp}/x.pgn"], "cannot draw .pgn files"),
    (["1", "1000", "100", "300", "--csv"], "--csv prints the table"),
    (["1", "1000", "100", "300", "--chip", "0.5"], "--chip sets the stakes of --compare"),
    (["1000", "100", "300", "--candidates", "1", "--compare"], "--compare needs BASE_UNIT"),
    (["1000", "100", "300", "--candidates", "1", "--progression"],
     "--progression needs BASE_UNIT"),
    (["1", "1000", "100", "300", "--sessions", "0"], "--sessions must be from 1 to 100000"),
    (["1", "1000", "100", "300", "--sessions", "100001"], "--sessions must be from 1 to 100000"),
    (["1", "1000", "100", "300", "--compare", "--sessions", "2", "--plot", "{tmp}/x.png"],
     "--plot draws one figure"),
    (["1", "1000", "100", "300", "--table-limit", "0"], "table limit must be positive"),
    (["1", "1000", "100", "300", "--compare", "--chip", "0.001"], "chip must be at least"),
    # Options that would be ignored together are refused, by name.
    (["1", "1000", "100", "300", "--sweep", "goal", "1", "5", "1", "--compare"],
     "--sweep and --compare do not combine"),
    (["1", "1000", "100", "300", "--sweep", "goal", "1", "5", "1", "--sessions", "3"],
     "--sweep and --sessions do not combine"),
    (["1", "1000", "100", "300", "--sweep", "goal", "1", "5", "1", "--progression"],
     "--sweep and --progression do not combine"),
    (["1", "1000", "100", "300", "--compare", "--sessions", "3", "--csv"],
     "--csv and --sessions do not combine"),
    (["1", "1000", "100", "300", "--compare", "--progression", "--csv"],
     "--csv and --progression do not combine"),
    (["1", "1000", "100", "300", "--candidates", "1", "2", "--compare", "--csv"],
     "--csv prints one table: --candidates and --compare do not combine with it"),
    (["1", "1000", "100", "300", "--bankroll", "500"], "give --evenings N"),
    (["1", "1000", "100", "300", "--evenings", "0"], "--evenings must be from 1"),
    (["1", "1000", "100", "300", "--evenings", "3", "--compare", "--csv"],
     "--csv and --evenings do not combine"),
    (["1", "1000", "100", "300", "--sweep", "goal", "1", "5", "1", "--evenings", "3"],
     "--sweep and --evenings do not combine"),
    (["1000", "100", "300", "--candidates", "1", "--evenings", "3"], "--evenings needs BASE_UNIT"),
    (["1", "1000", "100", "300", "--evenings", "3", "--bankroll", "0"],
     "bankroll must be positive"),
    (["0.01", "1000", "100", "500", "--evenings", "20000"], "choose fewer evenings"),
])
def test_command_line_errors_are_one_line(argv, text, capsys, tmp_path, monkeypatch):
    if None in argv:
        argv = argv[:-1]
        monkeypatch.setitem(sys.modules, "matplotlib", None)
    argv = [arg.replace("{tmp}", str(tmp_path)) for arg in argv]
    with pytest.raises(SystemExit) as exc:
        main(argv)
    assert exc.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and text in err, err
    assert len(err) < 300


def test_command_line_sweeps_up_to_ten_thousand_points():
    document = json.loads(run_main("1", "1000", "100", "500", "--json",
                                   "--sweep", "max_loss", "0.01", "100", "0.01"))
    assert len(document["points"]) == 10_000 and document["points"][-1]["max_loss"] == 100


@pytest.mark.parametrize("where", ["varnel_odds.cli.odds", "varnel_odds._core.spin_lengths"])
def test_command_line_reports_running_out_of_memory_in_one_line(where, monkeypatch, capsys):
    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(where, exhausted)
    with pytest.raises(SystemExit) as exc:
        main(["1", "1000", "100", "500"])
    assert exc.value.code == 2
    out, err = capsys.readouterr()
    assert (out, err) == ("", "python -m varnel_odds: error: MemoryError\n")


def test_command_line_summary_json_and_version(capsys):
    text = run_main("1", "1000", "100", "500")
    assert text.startswith("Base unit 1, starting balance 1000, goal +100, loss limit -500:")
    assert "29, 48, 66" in text  # spins within which 50, 90, 99 % have ended
    document = json.loads(run_main("0.5", "1000", "100", "500", "--json",
                                   "--candidates", "100", "0.1", "1"))
    result = odds(0.5, 1000, 100, 500)
    assert document["chance"] == result.goal_probability
    assert (document["loss_limit"], document["exhausted"]) == (
        result.loss_limit_probability, result.exhausted_probability)
    assert document["expected_loss"] == result.expected_loss
    assert document["expected_spins"] == result.expected_spins
    assert document["final_balance"] == [list(end) for end in result.final_balance]
    assert sum(p for _, p in document["final_balance"]) == pytest.approx(1, abs=1e-13)
    assert [row["base_unit"] for row in document["candidates"]] == [100, 0.1, 1]
    assert document["candidates"][0]["places_bets"] is False
    assert (document["best"], document["lowest_loss"]) == (0.1, 1)
    assert document["candidates"][2]["expected_loss"] == odds(1, 1000, 100, 500).expected_loss
    with pytest.raises(SystemExit) as exc:
        main(["--version"])
    assert exc.value.code == 0
    assert capsys.readouterr().out.split()[-1] == varnel_odds.__version__


def test_command_line_ranks_candidates_by_cost():
    text = run_main("1000", "100", "500", "--candidates", "0.1", "0.5", "1", "100")
    lines = {line.split()[0]: line for line in text.splitlines() if line.startswith("  ")}
    assert lines["0.1"].endswith("best") and "16.15" in lines["0.1"]
    assert lines["1"].endswith("lowest loss") and "10.58" in lines["1"]
    # The warning that says why is written out under the table.
    assert lines["100"].endswith("never bets [1]")
    assert lines["[1]"].startswith("  [1] warning: the first stake (6 x base unit = 600)")
    assert "Best base unit: 0.1 (78.76 %), by the highest chance" in text
    by_loss = run_main("1000", "100", "500", "--candidates", "0.1", "1", "--by", "loss")
    assert "Best base unit: 1 (78.64 %), by the lowest expected loss" in by_loss
    none = run_main("1000", "100", "500", "--candidates", "100", "200")
    assert "Best base unit: none; no candidate can place a bet" in none


def test_command_line_sweeps_one_solve_per_point():
    text = run_main("1", "1000", "100", "500", "--sweep", "max_loss", "100", "500", "100")
    rows = [line.split() for line in text.splitlines()[2:]]
    assert [row[0] for row in rows] == ["100", "200", "300", "400", "500"]
    for row, result in zip(rows, sweep("max_loss", [100, 200, 300, 400, 500], 1, 1000, 100, 500)):
        assert row[1:3] == [f"{result.percent:.2f}", f"{result.expected_loss:.2f}"]
    document = json.loads(run_main("1", "1000", "100", "500", "--json",
                                   "--sweep", "goal", "0.5", "1.5", "0.25"))
    assert [point["goal"] for point in document["points"]] == [0.5, 0.75, 1, 1.25, 1.5]
    assert document["points"][2]["chance"] == odds(1, 1000, 1, 500).goal_probability


@pytest.mark.parametrize("argv", [
    ["1000", "100", "500", "--candidates", "0.1", "1", "100"],
    ["1000", "100", "500", "--candidates", "0.1", "1", "100", "--table-limit", "5"],
    ["1", "1000", "100", "500"],
    ["1", "1000", "100", "500", "--sweep", "goal", "10", "200", "10"],
    ["1", "1000", "100", "500", "--sweep", "max_loss", "100", "900", "200", "--table-limit", "5"],
    ["1", "1000", "100", "300", "--compare"],
    ["1", "1000", "100", "300", "--compare", "--table-limit", "5"],
    ["1", "1000", "100", "300", "--sessions", "10"],
    ["1", "1000", "100", "300", "--sessions", "1"],
    ["1", "1000", "100", "300", "--evenings", "10"],
    ["1", "1000", "100", "500", "--evenings", "1000"],
])
@pytest.mark.parametrize("name, written", [("odds.png", "odds.png"), ("odds", "odds.png")])
def test_command_line_plots(argv, name, written, tmp_path):
    # Without an extension the plot is a PNG, and the line names the file.
    plot = tmp_path / written
    assert run_main(*argv, "--plot", str(tmp_path / name)).endswith(
        f"Plot written to {plot}\n")
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(tmp_path) == [written]


def test_package_runs_as_a_program_without_host_modules_or_display(tmp_path):
    # Fresh interpreters that cannot see the stand-in host modules.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PYTHONPATH")}

    def run(*argv):
        proc = subprocess.run([sys.executable, *argv], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    assert "72.10 %" in run("-m", "varnel_odds", "5", "1000", "100", "500")
    loaded = run("-c", "import sys, varnel_odds; varnel_odds.odds(5, 1000, 100, 500); "
                       "print(sorted({'Varnel', 'Rovanta', 'pyautogui'} & set(sys.modules)))")
    assert loaded.strip() == "[]"


def test_json_carries_the_yardstick_the_outcomes_the_sessions_and_the_losing_side():
    document = json.loads(run_main("1", "1000", "100", "300", "--json", "--compare",
                                   "--sessions", "10", "--table-limit", "5"))
    result = odds(1, 1000, 100, 300, table_limit=5)
    c = compare(1, 1000, 100, 300, table_limit=5)
    assert c.strategy == result
    assert document["outcomes"] == result.outcomes
    assert document["losing"] == dict(result.losing._asdict())
    assert document["chance"] == result.goal_probability
    assert document["compare"]["best_possible"]["chance"] == c.best_possible
    assert document["compare"]["best_possible"]["first_bet"] == dict(c.best_first_bet._asdict())
    assert document["compare"]["bold_play"] == {**c.bold_play._asdict(),
                                                "loss_per_spin": c.bold_play.loss_per_spin}
    assert (document["compare"]["fair_ceiling"], document["compare"]["chip"]) == (0.75, 1.0)
    assert document["compare"]["verdict"] == c.verdict
    assert (document["expected_staked"], document["loss_per_spin"]) == (
        result.expected_staked, result.loss_per_spin)
    evenings = result.in_a_row(10)
    assert {k: document["sessions"][k] for k in ("n", "ahead", "expected_total")} == {
        "n": 10, "ahead": evenings.ahead, "expected_total": evenings.expected_total}
    assert document["sessions"]["percentiles"] == {
        str(q): v for q, v in evenings.percentiles.items()}
    plain = json.loads(run_main("1", "1000", "100", "300", "--json"))
    assert plain["outcomes"] == odds(1, 1000, 100, 300).outcomes
    assert "losing" in plain and "compare" not in plain and "sessions" not in plain


def test_candidates_and_sweep_json_match_odds_and_repeat_their_inputs():
    document = json.loads(run_main("--json", "--candidates", "0.002", "1", "100",
                                   "1000", "100", "300"))
    assert (document["initial_balance"], document["goal"], document["max_loss"]) == (
        1000, 100, 300)
    for row in document["candidates"]:
        result = odds(row["base_unit"], 1000, 100, 300)
        assert (row["loss_limit"], row["exhausted"], row["losing"]) == (
            result.loss_limit_probability, result.exhausted_probability,
            dict(result.losing._asdict()))
    assert document["candidates"][0]["exhausted"] > 0.99
    document = json.loads(run_main("1", "1000", "100", "500", "--json",
                                   "--sweep", "max_loss", "500", "2000", "500"))
    assert (document["base_unit"], document["initial_balance"], document["goal"]) == (
        1, 1000, 100)
    assert "max_loss" not in document
    for point_row in document["points"]:
        result = odds(1, 1000, 100, point_row["max_loss"])
        assert (point_row["loss_limit"], point_row["exhausted"], point_row["warnings"]) == (
            result.loss_limit_probability, result.exhausted_probability,
            list(result.warnings))


def test_the_most_likely_ends_by_chance_on_both_sides():
    text = run_main("1", "1000", "100", "300")
    result = odds(1, 1000, 100, 300)
    ends = sorted(result.final_balance, key=lambda end: -end[1])
    ahead = [e for e in ends if e[0] >= 1000][:3]
    behind = [e for e in ends if e[0] < 1000][:3]
    assert likely_ends(result) == (ahead, behind)
    lines = {line[:29].strip(): line[29:] for line in text.splitlines()}
    for label, side in (("most likely ends, ahead", ahead),
                        ("most likely ends, behind", behind)):
        assert lines[label] == ", ".join(f"{b:.2f} ({100 * p:.2f} %)" for b, p in side)
    assert "ends below the start" in text and "31.20 %" in text


def test_the_amounts_and_the_options_in_any_order():
    assert (run_main("--candidates", "0.1", "0.5", "1", "1000", "100", "300")
            == run_main("1000", "100", "300", "--candidates", "0.1", "0.5", "1"))
    assert (run_main("1", "--compare", "1000", "100", "--table-limit", "5", "300")
            == run_main("1", "1000", "100", "300", "--compare", "--table-limit", "5"))


def test_warnings_reach_the_tables():
    text = run_main("1", "1000", "100", "500", "--sweep", "max_loss", "500", "2000", "500")
    rows = {line.split()[0]: line for line in text.splitlines()[2:6]}
    assert rows["1500"].endswith("[1]") and rows["2000"].endswith("[2]")
    assert not rows["500"].endswith("]")
    assert "  [1] warning: the loss limit (1500) is larger than the starting balance" in text
    never = run_main("1", "1000", "100", "500", "--sweep", "max_loss", "1", "6", "5")
    assert "never bets" in never.splitlines()[2] and "never bets" not in never.splitlines()[3]


def compare_rows(text):
    # The rows of a --compare table by scheme, and its closing sentence.
    cells = [re.split(r"\s{2,}", line.strip(), maxsplit=1) for line in text.splitlines()
             if line.startswith("  ")]
    rows = {cell[0]: cell[1].split() for cell in cells if len(cell) == 2}
    return rows, next(line for line in text.splitlines() if "of the fair ceiling" in line)


def test_the_compare_table_and_the_sessions():
    text = run_main("1", "1000", "100", "300", "--compare", "--sessions", "10")
    rows, verdict = compare_rows(text)
    assert rows["this strategy (base unit 1)"] == ["68.80", "8.51", "27.79", "314.84", "0.31"]
    assert rows["bold play on even money"][:5] == ["73.63", "5.48", "1.51", "202.70", "3.62"]
    assert rows["best possible"][:5] == ["73.97", "-", "-", "-", "-"]
    assert " ".join(rows["best possible"][5:]) == "opens with 20 on six line (5 to 1)"
    assert rows["fair ceiling"][:5] == ["75.00", "-", "-", "-", "-"]
    # The verdict, wrapped under the table.
    assert " ".join(text.split()).count(compare(1, 1000, 100, 300).verdict) == 1
    # 68.80 % against a ceiling of 75 %.
    assert "68.80 % of the time: 91.7 % of the fair ceiling" in verdict
    assert "the best any scheme can do is 73.97 %." in verdict
    assert "10 sessions in a row, each from 1000:" in text
    assert "37.94 %" in text and "-85.09" in text
    limited = run_main("1", "1000", "100", "300", "--table-limit", "5")
    assert "Won 49.21 %, Lost 0.00 %, Table Limit 50.79 %, Tied 0.00 %" in limited


def test_a_best_possible_from_coarser_chips_says_it_is_a_lower_bound():
    # 10000 chips of 1 between the floor and the goal: solved in chips of 2.
    rows, verdict = compare_rows(run_main("1", "10000", "1000", "9000", "--compare"))
    assert " ".join(rows["best possible"][5:]) == (
        "opens with 28 on straight up (35 to 1); a lower bound (chips of 2)")
    assert "the best any scheme can do is at least 89.33 %." in verdict
    rows, verdict = compare_rows(run_main("1", "1000", "100", "300", "--compare"))
    assert "lower bound" not in " ".join(rows["best possible"]) and "at least" not in verdict


@pytest.mark.parametrize("n, ahead", [("1", "68.80 %"), ("100000", "0.00 %")])
def test_sessions_in_a_row_from_one_to_the_most(n, ahead):
    text = run_main("1", "1000", "100", "300", "--sessions", n)
    lines = text.splitlines()
    header = lines.index(f"{n} session{'s' if n != '1' else ''} in a row, each from 1000:")
    assert lines[header + 1].split()[-2:] == ahead.split()


@pytest.mark.parametrize("most, grouped", [(None, False), (1500, True)])
def test_sessions_say_when_their_totals_are_grouped(most, grouped, monkeypatch):
    if most is not None:
        monkeypatch.setattr(sessions, "MAX_TOTAL_POINTS", most)
    text = run_main("1", "1000", "100", "300", "--sessions", "50")
    document = json.loads(run_main("1", "1000", "100", "300", "--sessions", "50", "--json"))
    step = document["sessions"]["step"]
    assert document["sessions"]["exact"] is not grouped and (step > 6) is grouped
    assert (f"(totals grouped to steps of {step:g}: too many to hold exactly)" in text) is grouped
    assert ("grouped" in text) is grouped


def test_compare_at_a_table_limit_says_which_figures_ignore_it():
    argv = ["1", "1000", "100", "300", "--compare", "--table-limit", "5"]
    text = run_main(*argv)
    rows, verdict = compare_rows(text)
    # The strategy under the limit, the yardsticks without one, on every view.
    assert rows["this strategy (base unit 1)"][:3] == ["49.21", "5.82", "23.04"]
    assert rows["bold play on even money (no table limit)"][:3] == ["73.63", "5.48", "1.51"]
    assert rows["best possible (no table limit)"][0] == "73.97"
    assert "the best any scheme can do without a table limit is 73.97 %" in verdict
    table = list(csv.reader(io.StringIO(run_main(*argv, "--csv"))))
    assert [row[0] for row in table[1:]] == [
        "this strategy (base unit 1)", "bold play on even money (no table limit)",
        "best possible (no table limit)", "fair ceiling"]
    assert float(table[1][1]) == odds(1, 1000, 100, 300, table_limit=5).percent
    document = json.loads(run_main(*argv, "--json"))["compare"]
    assert (document["table_limit"], document["without_table_limit"]) == (
        5, ["bold_play", "best_possible"])
    plain = json.loads(run_main("1", "1000", "100", "300", "--compare", "--json"))["compare"]
    assert (plain["table_limit"], plain["without_table_limit"]) == (None, [])


def test_candidates_and_sweeps_show_the_table_limit_in_every_view():
    limit = ["--table-limit", "5"]
    candidates = ["1000", "100", "300", "--candidates", "0.5", "1", "2", *limit]
    swept = ["1", "1000", "100", "300", "--sweep", "max_loss", "100", "300", "100", *limit]
    results = {"candidates": [odds(unit, 1000, 100, 300, table_limit=5) for unit in (0.5, 1, 2)],
               "sweep": [odds(1, 1000, 100, loss, table_limit=5) for loss in (100, 200, 300)]}
    for name, argv in (("candidates", candidates), ("sweep", swept)):
        text = run_main(*argv).splitlines()
        assert text[0].endswith(", table limit 5 per number:")
        assert text[1].split()[-5:] == ["at", "table", "limit", "%", "notes"]
        for line, result in zip(text[2:], results[name]):
            cells = [float(cell) for cell in line.split()[1:7]]
            assert cells[-1] == round(100 * result.table_limit_probability, 2)
            # Every end of the session is a column: the row adds up.
            assert sum(cells[i] for i in (0, 3, 4, 5)) == pytest.approx(100, abs=0.03)
        table = list(csv.reader(io.StringIO(run_main(*argv, "--csv"))))
        assert table[0][-3:] == ["stops at table limit %", "table limit", "notes"]
        for row, result in zip(table[1:], results[name]):
            assert float(row[-3]) == 100 * result.table_limit_probability
            assert row[-2] == "5"
        document = json.loads(run_main(*argv, "--json"))
        rows = document["candidates" if name == "candidates" else "points"]
        assert [(row["table_limit"], row["table_limit_stop"]) for row in rows] == [
            (5, result.table_limit_probability) for result in results[name]]
    # Without a limit, no column of it.
    assert "table limit" not in run_main(*candidates[:-2]).splitlines()[1]


def test_the_progression_level_by_level():
    document = json.loads(run_main("0.5", "1000", "100", "300", "--progression",
                                   "--table-limit", "3", "--json"))
    levels = document["progression"]
    assert [level["level"] for level in levels] == list(range(1, 45))
    staked = 0
    for level, units in zip(levels, PROG):
        stake = round(6 * units * 0.5, 2)
        staked = round(staked + stake, 2)
        assert (level["stake"], level["stake_per_number"], level["staked"]) == (
            stake, round(stake / 6, 2), staked)
        assert level["above_table_limit"] == (round(stake / 6, 2) > 3)
    # 3.50 per number first passes the limit of 3; level 19 brings the stakes
    # to exactly 300, which the loss limit still allows, level 20 past it.
    notes = {level["level"]: level["note"] for level in levels if level["note"]}
    assert notes == {
        14: "the table limit stops play before it, whatever the balance",
        20: "a losing run from the start stops before it (loss limit)"}
    text = run_main("0.5", "1000", "100", "300", "--progression", "--table-limit", "3")
    lines = text.splitlines()
    first = lines.index("The progression for base unit 0.5, loss limit -300, "
                        "table limit 3 per number:")
    assert lines[first + 1].split()[:3] == ["level", "stake", "on"]
    assert lines[first + 15].split()[:4] == ["14", "21.00", "3.50", "117.00"]
    assert lines[first + 15].endswith("the table limit stops play before it, whatever the balance")


def test_evenings_on_the_command_line():
    text = run_main("1", "1000", "100", "500", "--evenings", "1000", "--bankroll", "800")
    result = evenings(1, 800, 100, 500, 1000)
    rows = {line[:28].strip(): line[28:].split() for line in text.splitlines()}
    for k in (1, 10, 100, 1000):
        assert rows[f"ruined by evening {k}"] == [
            f"{100 * result.ruined_by[k - 1]:.2f}", "%",
            f"{100 * result.bold_play.ruined_by[k - 1]:.2f}", "%"]
    assert rows["expected evenings played"] == [f"{result.expected_evenings:.2f}",
                                                f"{result.bold_play.expected_evenings:.2f}"]
    assert "from a bankroll of 800" in text
    document = json.loads(run_main("1", "1000", "100", "500", "--evenings", "3", "--json"))
    fresh = evenings(1, 1000, 100, 500, 3)
    assert document["evenings"]["ruined_by"] == list(fresh.ruined_by)
    assert document["evenings"]["bankroll"] == 1000
    assert document["evenings"]["bold_play"]["expected_final"] == fresh.bold_play.expected_final


def test_a_base_unit_below_a_cent_compares_without_a_chip():
    text = run_main("0.005", "1000", "100", "300", "--compare")
    assert "chips of 0.01" in text and "below a cent" in text
    assert "comes from that rounding" in " ".join(text.split())
    table = run_main("--candidates", "0.005", "0.01", "0.5", "1", "1000", "100", "300",
                     "--by", "loss")
    rows = {line.split()[0]: line for line in table.splitlines()[2:6]}
    assert "best, lowest loss, by payouts rounded to cents [1] [2]" in rows["0.005"]
    assert "only by its stakes per number rounded to cents" in table.splitlines()[-1]


def test_csv_tables():
    def read(*argv):
        return list(csv.reader(io.StringIO(run_main(*argv))))

    rows = read("1", "1000", "100", "300", "--compare", "--csv")
    assert rows[0] == ["scheme", "chance %", "expected loss", "expected spins", "staked",
                       "loss per spin", "notes"]
    assert float(rows[3][1]) == 100 * compare(1, 1000, 100, 300).best_possible
    assert rows[3][2:6] == ["", "", "", ""]
    # The yardsticks' rounding to chips stands beside both of their rows,
    # and beside no other.
    rows = read("1", "1000", "100", "300", "--compare", "--chip", "0.3", "--csv")
    aim = "the goal 100 is not a whole number of chips of 0.30: the yardsticks aim for 100.20"
    assert [row[-1].endswith(f"; {aim}") for row in rows[1:]] == [False, True, True, False]
    rows = read("1000", "100", "300", "--candidates", "1", "100", "--csv")
    assert float(rows[1][1]) == 100 * odds(1, 1000, 100, 300).goal_probability
    assert rows[2][-1].startswith("never bets; the first stake")
    rows = read("1", "1000", "100", "500", "--sweep", "goal", "50", "100", "50", "--csv")
    assert [r[0] for r in rows] == ["goal", "50", "100"]


def test_help_has_examples_and_reads_the_yardstick(capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    text = capsys.readouterr().out
    assert "examples:" in text and "--candidates 0.1 0.5 1 1000 100 300" in text
    assert "euros" not in text and "in whole chips" in text
    assert "is it worth playing?" in text
    for figure in ("68.80 %", "73.63 %", "73.97 %", "75.00 %", "50.8 %", "49.2 %", "37.9 %",
                   "85.09"):
        assert figure in text


def test_a_reader_that_stops_early_ends_the_program_quietly():
    # The reader has gone before the first line: every write fails.
    read, write = os.pipe()
    os.close(read)
    try:
        proc = subprocess.run([sys.executable, "-m", "varnel_odds", "1", "1000", "100", "300"],
                              stdout=write, stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(write)
    assert (proc.returncode, proc.stderr) == (1, b"")

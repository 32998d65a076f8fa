"""A host-like script for the type check of the installed stubs: it must pass
`mypy --strict` as it is (tests/test_stubs.py). It is never run."""
import Kestrin
import Varnel


def choose_unit(casino: str, table: str, balance: float) -> float:
    unit, percent = Varnel.Varnel_Optimal_Base_Unit(casino, table, "EUR", balance, 100, 300,
                                                    "player")
    if percent < 50.0:
        unit = Varnel.ceil_to_nearest_13(unit / 2, 0.1)
    return unit


def play(casino: str, table: str, balance: float) -> str:
    unit = choose_unit(casino, table, balance)
    chance: float = Varnel.Varnel_Percentage(unit, balance, 100, 300, "player", True)
    outcome = Varnel.Varnel_Simulator(unit, balance, 100, 300)
    answer: str = outcome
    Varnel.Varnel_Strategy(casino, table, "EUR", unit, balance, 100, 300, 0,
                           "player@example.invalid", "v2", liveStats=chance > 60.0)
    return answer


def reinstall() -> None:
    page: str = Kestrin.file_path_html
    Kestrin.add_code_after_line(page, Kestrin.code1, '<option value="Orvessa">Orvessa</option> ')

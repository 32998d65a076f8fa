"""The Varnel roulette strategy: live play through the host's modules,
simulated sessions and the planning answers built on them."""
from typing import Literal

# Money amounts are plain Python numbers (an int where a float is written
# is accepted). Casino, table, currency and version are the host's own
# identifiers, handed back to the host unchanged.

__version__: str  # the package version, the same for Varnel, Kestrin and varnel_odds

def ceil_to_nearest_13(value: float, precision: float) -> float:
    """Returns value rounded up to a whole multiple of precision, then to two places
    (an int when both arguments are ints); ValueError when precision is zero."""

def Varnel_Strategy(casino: object, table: object, currency: object, base_unit: float,
                    initial_balance: float, goal: float, max_loss: float, number: object,
                    to_addr: str, version: object, liveStats: bool) -> None:
    """Returns None once a live session has been played, saved and mailed through the host."""

def Varnel_Simulator(base_unit: float, initial_balance: float, goal: float,
                     max_loss: float) -> Literal["yes", "no"]:
    """Returns "yes" when one simulated session reaches the goal, else "no"."""

def Varnel_Percentage(base_unit: float, initial_balance: float, goal: float, max_loss: float,
                      username: str, already_checked: bool) -> float:
    """Returns the percentage (0.0 to 100.0) of 1000 simulated sessions that reach the goal."""

def Varnel_Optimal_Base_Unit(casino: object, table: object, currency: object,
                             initial_balance: float, goal: float, max_loss: float,
                             username: str) -> tuple[float, float]:
    """Returns (base unit, percentage): the host's candidate with the best estimate,
    the first of equal ones."""

"""python -m varnel_odds: the exact odds of a session on the command line."""
from varnel_odds.cli import main, run

__all__ = ["main", "run"]

if __name__ == "__main__":
    raise SystemExit(run())

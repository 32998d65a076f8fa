"""Plays the strategy against the stand-in host and prints the answers."""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import Varnel  # noqa: E402

random.seed(2026)
print("One simulated session (base unit 1, balance 1000, goal 100, loss limit 300):",
      Varnel.Varnel_Simulator(1, 1000, 100, 300))
print("Success over 1000 sessions:",
      Varnel.Varnel_Percentage(1, 1000, 100, 300, "demo", False), "%")

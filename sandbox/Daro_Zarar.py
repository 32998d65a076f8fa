"""Stand-in for the host's live balance graph (Daro_Zarar.LiveGraph).

The graph keeps the balance curve it is given and, at its final `run`, draws
it with matplotlib into a PNG in the table's output folder. A window is
shown only when the table's settings ask for it and there is a display to
show it on; `run` then returns when the window is closed.

matplotlib is imported on first drawing: the strategy module imports this
module while it loads, and most sessions draw nothing.
"""
import os
import sys

import table as _tables

SIZE = (800, 450)    # pixels of the saved picture
DPI = 100


def has_display():
    if sys.platform.startswith("linux"):
        return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    return True


class LiveGraph:
    def __init__(self, title, tag, icon_path, initial_balance):
        self.title = title
        self.tag = tag
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.spins = [0]
        self.balances = [initial_balance]
        self.stake = 0
        self.updates = 0
        self.runs = 0
        self.path = None
        self._table = _tables.current()
        self._window = None
        if self._table.settings.show_graph and has_display():
            self._open_window()

    def update_graph(self, tag, spins, balances, bet):
        if len(spins) != len(balances):
            raise ValueError(f"{len(spins)} spins but {len(balances)} balances")
        self.spins = list(spins)
        self.balances = list(balances)
        self.stake = bet
        self.updates += 1
        if self._window is not None:
            self._draw(self._window)
            self._window.canvas.draw_idle()

    def keep_alive(self):
        if self._window is not None:
            self._window.canvas.flush_events()

    def run(self):
        """Saves the curve as a PNG (its path in `path`) and, with a window,
        shows it until it is closed."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        self.runs += 1
        figure = Figure(figsize=(SIZE[0] / DPI, SIZE[1] / DPI), dpi=DPI)
        FigureCanvasAgg(figure)
        self._draw(figure)
        folder = os.path.join(self._table.settings.output, "graphs")
        os.makedirs(folder, exist_ok=True)
        n = 1
        while os.path.exists(os.path.join(folder, f"balance-{n:03d}.png")):
            n += 1
        self.path = os.path.join(folder, f"balance-{n:03d}.png")
        figure.savefig(self.path, dpi=DPI)
        self._table.records.graphs.append(self.path)
        if self._window is not None:
            import matplotlib.pyplot as plt

            plt.show(block=True)

    def _open_window(self):
        import matplotlib.pyplot as plt

        figure = plt.figure(figsize=(SIZE[0] / DPI, SIZE[1] / DPI), dpi=DPI)
        figure.canvas.manager.set_window_title(str(self.title))
        self._window = figure
        self._draw(figure)
        plt.show(block=False)

    def _draw(self, figure):
        figure.clear()
        axes = figure.add_subplot()
        settings = self._table.settings
        axes.step(self.spins, self.balances, where="post", color="tab:blue", linewidth=1.5,
                  label="balance")
        axes.axhline(self.initial_balance, color="grey", linestyle="--", linewidth=1,
                     label=f"start {self.initial_balance:g}")
        if settings.goal is not None:
            goal = self.initial_balance + settings.goal
            axes.axhline(goal, color="tab:green", linestyle="--", linewidth=1,
                         label=f"goal {goal:g}")
        if settings.max_loss is not None:
            limit = self.initial_balance - settings.max_loss
            axes.axhline(limit, color="tab:red", linestyle="--", linewidth=1,
                         label=f"loss limit {limit:g}")
        axes.set_title(f"{self.title}: {self.tag}")
        axes.set_xlabel("Spin")
        axes.set_ylabel(f"Balance ({settings.currency})" if settings.currency else "Balance")
        axes.legend(loc="best", fontsize=8)
        axes.grid(True, alpha=0.3)
        figure.tight_layout()

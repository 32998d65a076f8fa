"""Stand-in for the host's live balance graph (Daro_Zarar.LiveGraph).

Records what it is asked to draw instead of opening a window.
"""


class LiveGraph:
    def __init__(self, title, tag, icon_path, initial_balance):
        self.title = title
        self.tag = tag
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.points = []
        self.runs = 0

    def update_graph(self, tag, spins, balances, bet):
        self.points.append((tag, list(spins), list(balances), bet))

    def keep_alive(self):
        pass

    def run(self):
        self.runs += 1

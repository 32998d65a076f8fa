"""Stand-in for the host's Vavuduruvir module: imported by Varnel, never used."""

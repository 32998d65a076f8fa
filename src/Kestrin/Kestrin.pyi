"""The Varnel installer: importing it adds the strategy's option (value Varnel,
label VNL) to the host's page index.html, after the Orvessa option."""
import os as os
import sys as sys

from _typeshed import StrOrBytesPath

__version__: str  # the package version, the same for Varnel, Kestrin and varnel_odds
code1: str
base_path: str
file_path_html: str

def add_code_after_line(file_path: StrOrBytesPath, code_to_add: str, target_line: str) -> None:
    """Returns None; inserts code_to_add after the first line holding target_line,
    printing a line instead of raising when the file cannot be edited."""

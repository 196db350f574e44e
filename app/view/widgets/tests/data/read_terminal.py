# Prints the name and the text of the first terminal that the accessibility bus shows, the way
# a screen reader reads it; exits 1 when none appears within a few seconds.
import sys
import time

import pyatspi


def find_terminal(node, depth=0):
    if node is None or depth > 12:
        return None
    if node.getRole() == pyatspi.ROLE_TERMINAL:
        return node
    for index in range(node.childCount):
        found = find_terminal(node.getChildAtIndex(index), depth + 1)
        if found is not None:
            return found
    return None


for attempt in range(200):
    desktop = pyatspi.Registry.getDesktop(0)
    for application in desktop:
        terminal = find_terminal(application)
        if terminal is not None:
            text = terminal.queryText()
            sys.stdout.write(terminal.name + "\n")
            sys.stdout.write(str(text.characterCount) + "\n")
            sys.stdout.write(text.getText(0, -1))
            sys.exit(0)
    time.sleep(0.05)
sys.exit(1)

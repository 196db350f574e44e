# Drives the app's windows through the accessibility bus, as an assistive program would: one
# JSON request a line on standard input, one JSON answer a line on standard output. Each request
# names the app's process ("pid"); the windows it names are top-level windows by title. Requests
# that look for something wait for it a while and answer {"error": ...} when it never comes.
import json
import sys
import time

import pyatspi

WAIT_SECONDS = 20


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def children(node):
    try:
        count = node.childCount
    except Exception:
        return []
    found = []
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            found.append(child)
    return found


def walk(node, depth=0):
    if depth > 30:
        return
    yield node
    for child in children(node):
        yield from walk(child, depth + 1)


def windows(pid):
    app = application(pid)
    if app is None:
        return []
    return [window for window in children(app) if showing(window)]


def window(pid, title):
    for candidate in windows(pid):
        if candidate.name == title:
            return candidate
    return None


def waiting(find):
    until = time.monotonic() + WAIT_SECONDS
    while True:
        found = find()
        if found is not None:
            return found
        if time.monotonic() > until:
            return None
        time.sleep(0.1)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, -1)
    except Exception:
        return ""


def press(node, names=("press", "click", "toggle", "activate")):
    action = node.queryAction()
    for index in range(action.nActions):
        if action.getName(index).lower() in names:
            action.doAction(index)
            return True
    if action.nActions > 0:
        action.doAction(0)
        return True
    return False


def describe(form):
    """What a person sees in a form: its texts, fields, checkboxes, pop-ups and buttons."""
    box = form.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    seen = {"labels": [], "fields": [], "checkboxes": [], "popups": [], "buttons": [],
            "extents": [box.x, box.y, box.width, box.height]}
    for node in walk(form):
        role = node.getRole()
        if role == pyatspi.ROLE_LABEL and node.name:
            seen["labels"].append(node.name)
        elif role in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY):
            seen["fields"].append({"name": node.name, "text": text_of(node),
                                   "focused": node.getState().contains(pyatspi.STATE_FOCUSED)})
        elif role == pyatspi.ROLE_CHECK_BOX:
            seen["checkboxes"].append({"name": node.name, "description": node.description,
                                       "checked": node.getState().contains(pyatspi.STATE_CHECKED)})
        elif role == pyatspi.ROLE_COMBO_BOX:
            items = []
            for inner in walk(node):
                if inner.getRole() == pyatspi.ROLE_LIST_ITEM:
                    items.append(inner.name)
            seen["popups"].append({"name": node.name, "items": items})
        elif role == pyatspi.ROLE_PUSH_BUTTON:
            seen["buttons"].append(node.name)
    return seen


def control(form, role, name):
    for node in walk(form):
        if (role is None or node.getRole() in role) and node.name == name:
            return node
    return None


def menu_item(pid, title, owner=None):
    """The item `title` of a terminal window's menu bar (of the window titled `owner` if given)."""
    for frame in windows(pid):
        if frame.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
            continue
        if owner is not None and frame.name != owner:
            continue
        for node in walk(frame):
            if node.getRole() == pyatspi.ROLE_MENU_ITEM and node.name == title:
                return node
    return None


def handle(request):
    op = request["op"]
    pid = request["pid"]
    if op == "windows":
        return {"windows": [{"role": w.getRoleName(), "name": w.name} for w in windows(pid)]}
    if op in ("menu", "open-menu", "menu-state"):
        item = waiting(lambda: menu_item(pid, request["item"], request.get("window")))
        if item is None:
            return {"error": "no menu item " + request["item"]}
        if op == "menu-state":
            return {"enabled": item.getState().contains(pyatspi.STATE_ENABLED)}
        if op == "open-menu":
            press(item, ("showmenu",))
        else:
            press(item, ("press", "click"))
        return {}
    if op == "terminals":
        texts = []
        for frame in windows(pid):
            for node in walk(frame):
                if node.getRole() == pyatspi.ROLE_TERMINAL:
                    texts.append({"window": frame.name, "text": text_of(node),
                                  "focused": node.getState().contains(pyatspi.STATE_FOCUSED)})
        return {"terminals": texts}
    if op == "tabs":
        groups = []
        for frame in windows(pid):
            for node in walk(frame):
                if node.getRole() != pyatspi.ROLE_PAGE_TAB_LIST:
                    continue
                tabs = []
                for tab in children(node):
                    parts = [{"role": part.getRoleName(), "name": part.name}
                             for part in children(tab)]
                    tabs.append({"role": tab.getRoleName(), "name": tab.name,
                                 "checked": tab.getState().contains(pyatspi.STATE_CHECKED),
                                 "parts": parts})
                groups.append({"window": frame.name, "name": node.name, "tabs": tabs})
        return {"groups": groups}
    if op == "press-tab":
        for frame in windows(pid):
            for node in walk(frame):
                if node.getRole() == pyatspi.ROLE_RADIO_BUTTON and node.name == request["name"]:
                    press(node)
                    return {}
        return {"error": "no tab " + request["name"]}
    if op == "labels":
        labels = []
        for frame in windows(pid):
            for node in walk(frame):
                if node.getRole() == pyatspi.ROLE_LABEL and node.name and showing(node):
                    labels.append(node.name)
        return {"labels": labels}
    title = request["window"]
    if op == "gone":
        gone = waiting(lambda: True if window(pid, title) is None else None)
        return {} if gone else {"error": "still showing: " + title}
    form = waiting(lambda: window(pid, title))
    if form is None:
        return {"error": "no window " + title}
    if op == "form":
        return describe(form)
    if op == "set":
        field = control(form, (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY), request["field"])
        if field is None:
            return {"error": "no field " + request["field"]}
        field.queryEditableText().setTextContents(request["text"])
        return {}
    if op == "extents":
        node = control(form, None, request["name"])
        if node is None:
            return {"error": "no control " + request["name"]}
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return {"extents": [box.x, box.y, box.width, box.height]}
    if op in ("press", "toggle"):
        roles = (pyatspi.ROLE_PUSH_BUTTON,) if op == "press" else (pyatspi.ROLE_CHECK_BOX,)
        node = control(form, roles, request["name"])
        if node is None:
            return {"error": "no control " + request["name"]}
        press(node)
        return {}
    return {"error": "unknown request " + op}


for line in sys.stdin:
    try:
        answer = handle(json.loads(line))
    except Exception as error:
        answer = {"error": type(error).__name__ + ": " + str(error)}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()

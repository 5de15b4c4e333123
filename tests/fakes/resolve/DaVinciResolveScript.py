"""A simulated DaVinci Resolve for tests.

It answers the scripting calls the live link makes from a world model kept in a JSON
file named by the environment variable ONDRIVEL_FAKE_RESOLVE: a project manager with
projects (each with a saved and a working state), the current project and its current
timeline, timelines of video and subtitle tracks, items with Fusion compositions and
tools (groups and macros, StyledText inputs that are static, animated, connected or
driven by an expression). ExportProject writes a real project archive of a project's
saved state, ImportProject reads one back, through the resolve_archive program named
in the world ("archive_tool").

Tests steer it through the same file:
  faults  per call: raise, return a given value, export a damaged file; once, a number
          of times, or after a number of matching calls; matched by object kind, method,
          arguments, the object's project or name, and the current project;
  hooks   changes of the world before or after a call (switch timeline, edit a text,
          close the project, ...);
  journal every call, one JSON line in "journal_file".
A method the simulator does not know answers with a made-up callable that returns None,
as the editor's own module does, so callers must check every answer.

The world file is read again whenever it changed on disk, and written back after every
change the simulator makes.
"""

import builtins
import copy
import json
import os
import subprocess
import tempfile
import uuid

STATE_ENV = "ONDRIVEL_FAKE_RESOLVE"


class Opaque:
    """An object that is neither text nor number nor handle of the simulator."""

    def __repr__(self):
        return "<opaque>"


def decode(value):
    """A fault's value from its JSON form: {"$float": "nan"}, {"$object": true},
    {"$tuple": [...]}, {"$int": "123..."}; everything else as it is."""
    if isinstance(value, dict):
        if "$float" in value:
            return float(value["$float"])
        if "$object" in value:
            return Opaque()
        if "$tuple" in value:
            return tuple(decode(item) for item in value["$tuple"])
        if "$int" in value:
            return int(value["$int"])
        if "$map" in value:
            return {int(key) if key.isdigit() else key: decode(item)
                    for key, item in value["$map"].items()}
        return {key: decode(item) for key, item in value.items()}
    if isinstance(value, list):
        return [decode(item) for item in value]
    return value


def describe(value):
    """A JSON form of an argument or answer for the journal."""
    if isinstance(value, Proxy):
        return "<%s>" % value._kind
    if isinstance(value, (str, bool, int)) or value is None:
        return value
    if isinstance(value, float):
        return value if value == value and abs(value) != float("inf") else repr(value)
    if isinstance(value, (list, tuple)):
        return [describe(item) for item in value]
    if isinstance(value, dict):
        return {str(key): describe(item) for key, item in value.items()}
    return repr(value)


class World:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.load()

    # ---- the file

    def file_stamp(self):
        try:
            status = os.stat(self.path)
        except OSError:
            return None
        return (status.st_ino, status.st_size, status.st_mtime_ns)

    def load(self):
        with open(self.path, "r", encoding="utf-8") as handle:
            self.data = json.load(handle)
        for project in self.data.setdefault("projects", []):
            if "working" not in project:
                project["working"] = copy.deepcopy(project["saved"])
            if "saved" not in project:
                project["saved"] = copy.deepcopy(project["working"])
        self.data.setdefault("faults", [])
        self.data.setdefault("hooks", [])
        self.objects = {}
        self.matches = {}
        self.sequence = 0
        self.stamp = self.file_stamp()

    def refresh(self):
        if self.file_stamp() != self.stamp:
            self.load()

    def save(self):
        folder = os.path.dirname(os.path.abspath(self.path))
        descriptor, temporary = tempfile.mkstemp(dir=folder, suffix=".tmp")
        with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
            json.dump(self.data, handle, ensure_ascii=False)
        os.replace(temporary, self.path)
        self.stamp = self.file_stamp()

    def journal(self, entry):
        target = self.data.get("journal_file")
        if target:
            with open(target, "a", encoding="utf-8") as handle:
                handle.write(json.dumps(entry, ensure_ascii=False) + "\n")

    # ---- the model

    def project(self, name):
        for project in self.data["projects"]:
            if project["name"] == name:
                return project
        return None

    def current(self):
        return self.data.get("current_project")

    def proxy(self, kind, key, owner=None):
        cached = self.objects.get((kind, key))
        if cached is None:
            cached = PROXY_TYPES[kind](self, key, owner)
            self.objects[(kind, key)] = cached
        return cached

    # ---- faults and hooks

    def matching(self, rules, proxy, method, args, counter):
        for index, rule in enumerate(rules):
            if rule.get("object", proxy._kind) != proxy._kind:
                continue
            if rule.get("method") != method:
                continue
            if "project" in rule and rule["project"] != proxy._owner:
                continue
            if "name" in rule and rule["name"] != proxy._name():
                continue
            if "current" in rule and rule["current"] != self.current():
                continue
            if "args" in rule and describe(list(args)) != rule["args"]:
                continue
            key = (counter, index)
            seen = self.matches.get(key, 0) + 1
            self.matches[key] = seen
            yield index, rule, seen

    def fault_for(self, proxy, method, args):
        for index, rule, seen in self.matching(self.data["faults"], proxy, method, args, "fault"):
            if seen <= rule.get("after", 0):
                continue
            fired = self.matches.get(("fired", index), 0)
            if "times" in rule and fired >= rule["times"]:
                continue
            self.matches[("fired", index)] = fired + 1
            return rule
        return None

    def run_hooks(self, when, proxy, method, args):
        changed = False
        for _index, rule, seen in self.matching(self.data["hooks"], proxy, method, args,
                                                "hook-" + when):
            if rule.get("when", "after") != when or seen != rule.get("nth", 1):
                continue
            for operation in rule.get("do", []):
                self.apply_operation(operation, args)
                changed = True
        if changed:
            self.save()

    def timeline_state(self, project_name, uid, state="working"):
        project = self.project(project_name)
        if project is None:
            return None
        for timeline in project[state]["timelines"]:
            if timeline["uid"] == uid:
                return timeline
        return None

    def apply_operation(self, operation, args=()):
        op = operation["op"]
        if op == "set_current_timeline":
            self.project(operation["project"])["working"]["current_timeline"] = operation["uid"]
        elif op in ("set_tool_text", "set_item_text"):
            states = ["working", "saved"] if operation.get("saved") else ["working"]
            for state in states:
                timeline = self.timeline_state(operation["project"], operation["uid"], state)
                item = timeline["video"][operation["track"] - 1][operation["item"]]
                if op == "set_item_text":
                    item["text"] = operation["text"]
                else:
                    tool = find_tool(item["comps"][operation.get("comp", 1) - 1]["tools"],
                                     operation["path"])
                    tool["text"] = operation["text"]
        elif op == "close_project":
            self.data["current_project"] = None
        elif op == "load_project":
            self.data["current_project"] = operation["name"]
        elif op == "rename_project":
            self.project(operation["from"])["name"] = operation["to"]
            if self.data.get("current_project") == operation["from"]:
                self.data["current_project"] = operation["to"]
        elif op == "reachable":
            self.data["reachable"] = operation["value"]
        elif op == "set":
            self.data[operation["key"]] = operation["value"]
        elif op == "file_beside":
            # A file beside the path the call was given (an export's target), named by the
            # path without ".drp" and the suffix, as another program might leave one.
            target = args[operation.get("arg", 1)]
            stem = target[:-4] if target.endswith(".drp") else target
            with open(stem + operation["suffix"], "w", encoding="utf-8") as handle:
                handle.write(operation.get("content", "occupied"))
        else:
            raise ValueError("unknown hook operation %r" % op)

    # ---- one call

    # Objects whose calls start an operation; the world file is checked for changes
    # there, so a test may change it between the engine's actions.
    ENTRY_KINDS = ("Module", "Resolve", "ProjectManager", "Project", "Timeline")

    def invoke(self, proxy, method, args):
        if proxy._kind in self.ENTRY_KINDS:
            self.refresh()
        self.sequence += 1
        journaling = bool(self.data.get("journal_file"))
        entry = None
        if journaling:
            entry = {"n": self.sequence, "object": proxy._kind, "project": proxy._owner,
                     "current": self.current(), "method": method, "args": describe(list(args))}
        if self.data["hooks"]:
            self.run_hooks("before", proxy, method, args)
        rule = self.fault_for(proxy, method, args) if self.data["faults"] else None
        try:
            if rule is not None and rule.get("action", "raise") == "raise":
                if journaling:
                    entry["fault"] = "raise"
                error = getattr(builtins, rule.get("error", "RuntimeError"), RuntimeError)
                raise error(rule.get("message", "simulated failure"))
            if rule is not None and rule.get("action") == "return":
                if journaling:
                    entry["fault"] = "return"
                result = decode(rule.get("value"))
            else:
                implementation = getattr(type(proxy), "api_" + method, None)
                if implementation is None:
                    if journaling:
                        entry["made_up"] = True
                    result = None
                else:
                    result = implementation(proxy, *args, fault=rule)
            if journaling:
                entry["result"] = describe(result)
        except Exception as failure:
            if journaling:
                entry["raised"] = "%s: %s" % (type(failure).__name__, failure)
                self.journal(entry)
            raise
        if journaling:
            self.journal(entry)
        if self.data["hooks"]:
            self.run_hooks("after", proxy, method, args)
        return result


def find_tool(tools, path):
    for tool in tools:
        if tool.get("name") == path[0]:
            if len(path) == 1:
                return tool
            return find_tool(tool.get("children", []), path[1:])
    raise KeyError("no tool %r" % (path,))


class Proxy:
    """One object of the scripting interface: a key into the world, resolved per call."""

    _kind = "Object"

    def __init__(self, world, key, owner):
        self._world = world
        self._key = key
        self._owner = owner

    def _name(self):
        return None

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if name == "StyledText" and isinstance(self, Tool):
            return self._styled_attribute()

        def call(*args):
            return self._world.invoke(self, name, args)

        call.__name__ = name
        return call

    def __repr__(self):
        return "<%s %r>" % (self._kind, self._key)


class Module(Proxy):
    _kind = "Module"

    def api_scriptapp(self, name, fault=None):
        if name != "Resolve" or not self._world.data.get("reachable", True):
            return None
        return self._world.proxy("Resolve", ())


class Resolve(Proxy):
    _kind = "Resolve"

    def api_GetProjectManager(self, fault=None):
        if not self._world.data.get("manager", True):
            return None
        return self._world.proxy("ProjectManager", ())


class ProjectManager(Proxy):
    _kind = "ProjectManager"

    def api_GetCurrentProject(self, fault=None):
        name = self._world.current()
        if name is None or self._world.project(name) is None:
            return None
        return self._world.proxy("Project", (name,), name)

    def api_GetProjectListInCurrentFolder(self, fault=None):
        return [project["name"] for project in self._world.data["projects"]]

    def api_SaveProject(self, fault=None):
        project = self._world.project(self._world.current())
        if project is None:
            return False
        project["saved"] = copy.deepcopy(project["working"])
        self._world.save()
        return True

    def api_LoadProject(self, name, fault=None):
        project = self._world.project(name)
        if project is None:
            return None
        current = self._world.project(self._world.current())
        if current is not None and current is not project:
            # Switching projects drops the unsaved changes of the one left.
            current["working"] = copy.deepcopy(current["saved"])
        self._world.data["current_project"] = name
        self._world.save()
        return self._world.proxy("Project", (name,), name)

    def api_ExportProject(self, name, path, fault=None):
        project = self._world.project(name)
        if project is None:
            return False
        mode = fault.get("mode") if fault is not None and fault.get("action") == "export" else None
        if mode == "none":
            return True
        tool = self._world.data["archive_tool"]
        command = [tool, "write", path] + (["--corrupt"] if mode == "corrupt" else [])
        request = json.dumps({"name": name, "state": project["saved"]}, ensure_ascii=False)
        finished = subprocess.run(command, input=request.encode("utf-8"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if finished.returncode != 0:
            raise RuntimeError(finished.stderr.decode("utf-8", "replace"))
        if mode is not None and mode.startswith("size:"):
            with open(path, "r+b") as handle:
                handle.truncate(int(mode[5:]))
        if mode == "report_failure":
            return False
        return True

    def api_ImportProject(self, path, name, fault=None):
        world = self._world
        if world.project(name) is not None:
            return False
        finished = subprocess.run([world.data["archive_tool"], "read", path],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if finished.returncode != 0:
            return False
        state = json.loads(finished.stdout.decode("utf-8"))
        if world.data.get("import_new_timeline_ids"):
            renamed = {}
            for timeline in state["timelines"]:
                renamed[timeline["uid"]] = str(uuid.uuid4())
                timeline["uid"] = renamed[timeline["uid"]]
            state["current_timeline"] = renamed.get(state.get("current_timeline"))
        world.data["projects"].append(
            {"name": name, "saved": state, "working": copy.deepcopy(state)})
        world.save()
        return True


class Project(Proxy):
    _kind = "Project"

    def _state(self):
        project = self._world.project(self._key[0])
        return None if project is None else project["working"]

    def _name(self):
        return self._key[0]

    def _timeline(self, uid):
        return self._world.proxy("Timeline", (self._key[0], uid), self._key[0])

    def api_GetName(self, fault=None):
        return self._key[0] if self._state() is not None else None

    def api_GetCurrentTimeline(self, fault=None):
        state = self._state()
        if state is None or not state.get("current_timeline"):
            return None
        return self._timeline(state["current_timeline"])

    def api_GetTimelineCount(self, fault=None):
        state = self._state()
        return None if state is None else len(state["timelines"])

    def api_GetTimelineByIndex(self, index, fault=None):
        state = self._state()
        if state is None or not isinstance(index, int) or not 1 <= index <= len(state["timelines"]):
            return None
        return self._timeline(state["timelines"][index - 1]["uid"])

    def api_SetCurrentTimeline(self, timeline, fault=None):
        state = self._state()
        if state is None or not isinstance(timeline, Timeline) or timeline._key[0] != self._key[0]:
            return False
        if timeline._state() is None:
            return False
        state["current_timeline"] = timeline._key[1]
        self._world.save()
        return True


class Timeline(Proxy):
    _kind = "Timeline"

    def _state(self):
        return self._world.timeline_state(self._key[0], self._key[1])

    def _name(self):
        state = self._state()
        return None if state is None else state.get("name")

    def api_GetName(self, fault=None):
        return self._name()

    def api_GetUniqueId(self, fault=None):
        return self._key[1] if self._state() is not None else None

    def api_GetTrackCount(self, track_type, fault=None):
        state = self._state()
        if state is None:
            return None
        return len(state.get({"video": "video", "subtitle": "subtitle"}.get(track_type, "?"), []))

    def api_GetItemListInTrack(self, track_type, index, fault=None):
        state = self._state()
        if state is None or track_type not in ("video", "subtitle"):
            return None
        tracks = state.get(track_type, [])
        if not isinstance(index, int) or not 1 <= index <= len(tracks):
            return None
        project, uid = self._key
        return [self._world.proxy("Item", (project, uid, track_type, index, position), project)
                for position in range(len(tracks[index - 1]))]


class Item(Proxy):
    _kind = "Item"

    def _state(self):
        project, uid, track_type, track, position = self._key
        timeline = self._world.timeline_state(project, uid)
        try:
            return timeline[track_type][track - 1][position]
        except (TypeError, IndexError, KeyError):
            return None

    def _name(self):
        state = self._state()
        return None if state is None else state.get("name")

    def api_GetStart(self, fault=None):
        state = self._state()
        return None if state is None else state.get("start")

    def api_GetEnd(self, fault=None):
        state = self._state()
        return None if state is None else state.get("end")

    def api_GetName(self, fault=None):
        return self._name()

    def api_GetFusionCompCount(self, fault=None):
        state = self._state()
        return None if state is None else len(state.get("comps", []))

    def api_GetFusionCompByIndex(self, index, fault=None):
        state = self._state()
        if state is None or not isinstance(index, int):
            return None
        if not 1 <= index <= len(state.get("comps", [])):
            return None
        return self._world.proxy("Composition", self._key + (index,), self._owner)


class Composition(Proxy):
    _kind = "Composition"

    def _state(self):
        item = self._world.proxy("Item", self._key[:5], self._owner)._state()
        try:
            return item["comps"][self._key[5] - 1]
        except (TypeError, IndexError, KeyError):
            return None

    def _tool(self, path):
        return self._world.proxy("Tool", self._key + (tuple(path),), self._owner)

    def api_GetToolList(self, selected=None, fault=None):
        state = self._state()
        if state is None:
            return None
        # Fusion lists every tool of the composition, those inside groups included.
        listed = []

        def visit(tools, prefix, nested):
            for position, tool in enumerate(tools):
                path = prefix + (position,)
                if not nested or state.get("tool_list", "all") == "all":
                    listed.append(self._tool(path))
                visit(tool.get("children", []), path, True)

        visit(state.get("tools", []), (), False)
        return {index + 1: tool for index, tool in enumerate(listed)}

    def api_GetAttrs(self, fault=None):
        state = self._state()
        return {} if state is None else decode(state.get("attrs", {}))


class Tool(Proxy):
    _kind = "Tool"

    def _state(self):
        comp = self._world.proxy("Composition", self._key[:6], self._owner)._state()
        if comp is None:
            return None
        tools = comp.get("tools", [])
        tool = None
        for position in self._key[6]:
            if not isinstance(tools, list) or position >= len(tools):
                return None
            tool = tools[position]
            tools = tool.get("children", [])
        return tool

    def _name(self):
        state = self._state()
        return None if state is None else state.get("name")

    def _has_styled(self, state):
        return state is not None and state.get("reg", "TextPlus") in ("TextPlus", "Text3D")

    def _styled_attribute(self):
        state = self._state()
        if not self._has_styled(state):
            return None
        mode = state.get("styled_attribute", "input")
        if mode == "text":
            return state.get("text")
        if mode == "none":
            return None
        return self._world.proxy("Input", self._key, self._owner)

    def api_GetAttrs(self, fault=None):
        state = self._state()
        if state is None:
            return {}
        attrs = {"TOOLS_Name": state.get("name", ""), "TOOLS_RegID": state.get("reg", "TextPlus")}
        return attrs

    def api_GetID(self, fault=None):
        state = self._state()
        return None if state is None else state.get("reg", "TextPlus")

    def api_GetChildrenList(self, selected=None, fault=None):
        state = self._state()
        if state is None or "children" not in state:
            return None
        return {index + 1: self._world.proxy("Tool", self._key[:6] + (self._key[6] + (index,),),
                                             self._owner)
                for index in range(len(state["children"]))}

    def api_GetInputList(self, fault=None):
        state = self._state()
        if not self._has_styled(state):
            return {}
        return {1: self._world.proxy("Input", self._key, self._owner)}

    def api_GetInput(self, input_id, time=None, fault=None):
        state = self._state()
        if input_id != "StyledText" or not self._has_styled(state):
            return None
        samples = state.get("samples", {})
        if time is not None:
            for key, text in samples.items():
                if float(key) == float(time):
                    return text
        return state.get("text")

    def api_SetInput(self, input_id, value, time=None, fault=None):
        state = self._state()
        if input_id != "StyledText" or not self._has_styled(state):
            return False
        if state.get("input", {}).get("locked"):
            return False
        state["text"] = value
        self._world.save()
        return True


class Input(Proxy):
    _kind = "Input"

    def _tool(self):
        return self._world.proxy("Tool", self._key, self._owner)._state() or {}

    def _settings(self):
        return self._tool().get("input", {})

    def _name(self):
        return self._tool().get("name")

    def api_GetAttrs(self, fault=None):
        settings = self._settings()
        return {"INPS_ID": "StyledText", "INPB_Disabled": bool(settings.get("disabled")),
                "INPB_Connected": bool(settings.get("connected"))}

    def api_GetExpression(self, fault=None):
        return self._settings().get("expression")

    def api_GetKeyFrames(self, fault=None):
        frames = self._settings().get("keyframes")
        return {} if not frames else decode(frames)

    def api_GetConnectedOutput(self, fault=None):
        if self._settings().get("connected_output"):
            return Opaque()
        return None


PROXY_TYPES = {cls._kind: cls for cls in
               (Module, Resolve, ProjectManager, Project, Timeline, Item, Composition, Tool, Input)}

_world = None


def _environment(name):
    """The variable as the process holds it now: a host that embeds the interpreter may
    change its environment after os.environ was taken."""
    try:
        import ctypes
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        value = getenv(name.encode("utf-8"))
        return None if value is None else os.fsdecode(value)
    except (ImportError, OSError, AttributeError):
        return os.environ.get(name)


def _current_world():
    global _world
    path = _environment(STATE_ENV)
    if not path:
        raise RuntimeError("%s is not set" % STATE_ENV)
    if _world is None or _world.path != path:
        _world = World(path)
    return _world


def scriptapp(name):
    world = _current_world()
    return world.invoke(world.proxy("Module", ()), "scriptapp", (name,))

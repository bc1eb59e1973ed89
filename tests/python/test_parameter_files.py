"""Parameter files and checked settings: what orvoctl's table allows, saved and loaded whole."""

import json
import logging
import os
import subprocess

import pytest

import orvomotion

from conftest import BAUD, ORVOCTL, PORT

# (what, the call): each refused with ArgumentError before anything goes out, its message naming
# the argument and the parameter as orvoctl's table has it.
REFUSED = [
    ("maxspeed 0", lambda m: m.set_axis("maxspeed", 0), "value 0 is out of range for axis parameter maxspeed"),
    ("maxspeed above the top", lambda m: m.set_axis("maxspeed", 268435455), "1 to 268435454 steps/s"),
    ("accel 0", lambda m: m.set_axis(5, 0), "axis parameter accel (5)"),
    ("microstep 9", lambda m: m.set_axis("microstep", 9), "0 to 8"),
    ("search mode 0", lambda m: m.set_axis("searchmode", 0), "1 to 8"),
    ("freewheel above the top", lambda m: m.set_axis("freewheel", 65536), "0 to 65535"),
    ("the alarm flags", lambda m: m.set_axis("alarm", 0), "alarm (207) is read-only"),
    ("the module id", lambda m: m.set_global("id", 7), "id (66) is read-only"),
    ("a name of the other bank", lambda m: m.set_global("maxspeed", 7), "no global parameter named 'maxspeed'"),
    ("rotation past the library's range", lambda m: m.rotate(-268435455), "velocity must be from"),
    ("move target as text", lambda m: m.move_to("1000"), "target must be an integer"),
]


@pytest.mark.parametrize("call, words", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_settings_outside_the_table_are_refused_before_anything_is_sent(sim, bus, call, words):
    module = bus.module(1)
    sim.control("history")
    with pytest.raises(orvomotion.ArgumentError, match=words.replace("(", r"\(").replace(")", r"\)")):
        call(module)
    assert sim.control("history") == ""


def test_a_checked_setter_goes_out_as_orvoctl_sends_it(sim, bus):
    # Unnamed numbers keep the whole 32-bit range; the library's own setter carries a named one.
    module = bus.module(1)
    assert module.set_axis("maxspeed", 268435454) == 268435454
    assert module.set_axis(77, -5) == -5
    sim.control("history")
    module.set_axis("microstep", 8)
    assert sim.control("history") == "01058c00000000089a"


def settings(sim_module):
    return {"maxspeed": 12345, "accel": 54321, "microstep": 2, "searchmode": 3, "freewheel": 700}


def test_a_file_saved_from_one_module_loads_into_another(sim, bus, tmp_path):
    source, target = bus.module(1), bus.module(3)
    for name, value in settings(source).items():
        source.set_axis(name, value)
    source.set_axis("pos", 4444)        # a state: recorded, never loaded
    sim.control("alarm 1 6")             # read-only: recorded, never written
    sim.control("version 1 SRC1.2")
    path = tmp_path / "module1.json"
    document = source.save_parameters(path)
    assert json.loads(path.read_text()) == document
    assert (document["format"], document["version"], document["module"]) == \
        ("orvo-parameters", 1, {"id": 1, "firmware": "SRC1.2"})
    assert document["saved"].endswith("Z")
    entries = {(e["kind"], e["name"]): e for e in document["parameters"]}
    assert entries[("axis", "maxspeed")]["unit"] == "steps/s"
    kinds = [(("axis", "maxspeed"), 4, 12345, "setting"), (("axis", "pos"), 1, 4444, "state"),
             (("axis", "alarm"), 207, 6, "read-only"), (("global", "typefield"), 92, 0, "setting"),
             (("global", "id"), 66, 1, "read-only")]
    for key, number, value, access in kinds:
        assert (entries[key]["number"], entries[key]["value"], entries[key]["access"]) == (number, value, access), key

    changes = target.load_parameters(path)
    written = {c.name: (c.old, c.new) for c in changes if c.written}
    assert written == {"maxspeed": (5000, 12345), "accel": (10000, 54321), "microstep": (4, 2),
                       "searchmode": (1, 3), "freewheel": (0, 700)}
    for name, value in settings(source).items():
        assert target.get_axis(name) == value, name
    assert (target.position, target.alarm_code(), target.get_global("id")) == (0, 0, 3)
    # Loaded again: nothing differs, nothing is written.
    assert not any(c.written for c in target.load_parameters(path))


def test_orvoctls_file_loads_as_orvoctl_writes_it(sim, tmp_path):
    # The same file for orvoctl and the binding: a hand-written one with two settings, keys this
    # reader does not know and informative ones that disagree with the table are taken as orvoctl takes them.
    path = tmp_path / "hand.json"
    path.write_text(json.dumps({
        "format": "orvo-parameters", "version": 1, "comment": "by hand", "module": {"id": 9},
        "parameters": [{"kind": "global", "name": "typefield", "number": 92, "value": 0},
                       {"kind": "axis", "name": "accel", "number": 5, "value": 2500, "access": "read-only",
                        "unit": "", "note": "ignored"}]}))
    with orvomotion.Bus(PORT, BAUD) as bus:
        changes = bus.module(1).load_parameters(path)
        assert [(c.name, c.written) for c in changes] == [("accel", True), ("typefield", False)]
        assert bus.module(1).get_axis("accel") == 2500
    tool = subprocess.run([str(ORVOCTL), "--help"], capture_output=True, text=True)
    if "params" not in tool.stdout + tool.stderr:
        pytest.skip("this orvoctl has no parameter files")
    saved = tmp_path / "by-orvoctl.json"
    env = dict(os.environ, **{f"ORVO_COM{PORT}": sim.device})
    result = subprocess.run([str(ORVOCTL), "-p", str(PORT), "-b", str(BAUD), "-m", "1", "params", "save", str(saved)],
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    with orvomotion.Bus(PORT, BAUD) as bus:
        bus.module(1).set_axis("accel", 7777)
        assert [(c.name, c.old, c.new) for c in bus.module(1).load_parameters(saved) if c.written] == \
            [("accel", 7777, 2500)]
        bus.module(3).save_parameters(tmp_path / "by-python.json")
    result = subprocess.run([str(ORVOCTL), "-p", str(PORT), "-b", str(BAUD), "-m", "1", "params", "load",
                             str(tmp_path / "by-python.json"), "--dry-run"], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2500 -> 10000" in result.stdout + result.stderr


def test_a_dry_run_reads_only_and_store_stores(sim, bus, tmp_path):
    source, target = bus.module(1), bus.module(3)
    source.set_axis("maxspeed", 22222)
    path = tmp_path / "p.json"
    source.save_parameters(path)
    sim.control("history")
    planned = target.load_parameters(path, dry_run=True)
    assert [(c.name, c.old, c.new) for c in planned if c.old != c.new] == [("maxspeed", 5000, 22222)]
    assert all(frame[2:4] in ("06", "0a") for frame in sim.control("history").split()), "only reads went out"
    assert target.get_axis("maxspeed") == 5000
    changes = target.load_parameters(path, store=True)
    assert [(c.name, c.written, c.stored) for c in changes if c.written] == [("maxspeed", True, True)]
    target.set_axis("maxspeed", 100)
    assert target.restore_axis("maxspeed") == 22222


def bad(document, change):
    change(document)
    return document


BAD_FILES = [
    ("unknown name", lambda d: d["parameters"].append({"kind": "axis", "name": "nosuch", "number": 99, "value": 1,
                                                        "access": "setting"}), "no axis parameter named 'nosuch'"),
    ("unknown kind", lambda d: d["parameters"][0].update(kind="motor"), "kind must be 'axis' or 'global'"),
    ("a parameter twice", lambda d: d["parameters"].append(dict(d["parameters"][4])), "axis maxspeed is given twice"),
    ("value out of range", lambda d: d["parameters"][4].update(value=0), "axis maxspeed: value 0 is out of range"),
    ("number not the name's", lambda d: d["parameters"][4].update(number=5), "axis maxspeed is number 4, not 5"),
    ("a value not a whole number", lambda d: d["parameters"][5].update(value=1.5), "axis accel: value 1.5"),
    ("a later version", lambda d: d.update(version=2), "version 2 is not known"),
    ("another format", lambda d: d.update(format="other"), "format is 'other'"),
]


@pytest.mark.parametrize("change, words", [c[1:] for c in BAD_FILES], ids=[c[0] for c in BAD_FILES])
def test_a_bad_file_is_refused_whole_with_nothing_sent(sim, bus, tmp_path, change, words):
    module = bus.module(1)
    path = tmp_path / "p.json"
    document = module.save_parameters(path)
    assert document["parameters"][4]["name"] == "maxspeed" and document["parameters"][5]["name"] == "accel"
    path.write_text(json.dumps(bad(document, change)))
    sim.control("history")
    with pytest.raises(orvomotion.ParameterFileError, match=words) as raised:
        module.load_parameters(path)
    assert "nothing was sent" in str(raised.value) and isinstance(raised.value, ValueError)
    assert sim.control("history") == ""


class SilenceAfter(logging.Handler):
    """Makes module 3 silent once the frame given has gone out: a module lost mid-load."""

    def __init__(self, sim, frame):
        super().__init__(logging.DEBUG)
        self.sim, self.frame, self.fired = sim, frame, False

    def emit(self, record):
        if not self.fired and record.getMessage().endswith("> " + self.frame):
            self.fired = True
            self.sim.control("silent 3 on")


def test_a_load_interrupted_part_way_says_what_was_written(sim, tmp_path):
    logger = logging.getLogger("orvomotion")
    handler = SilenceAfter(sim, "03 06 05 00 00 00 00 00 0e")  # the read of accel, after maxspeed's write
    logger.addHandler(handler)
    try:
        with orvomotion.Bus(PORT, BAUD, timeout=0.1, debug=True) as bus:
            source = bus.module(1)
            source.set_axis("maxspeed", 31000)
            source.set_axis("accel", 32000)
            path = tmp_path / "p.json"
            source.save_parameters(path)
            with pytest.raises(orvomotion.ParameterLoadError) as raised:
                bus.module(3).load_parameters(path)
    finally:
        logger.removeHandler(handler)
    error = raised.value
    assert [(c.name, c.old, c.new) for c in error.written] == [("maxspeed", 5000, 31000)]
    assert "loading axis accel failed" in str(error) and "axis maxspeed 5000 -> 31000" in str(error)
    assert isinstance(error.cause, orvomotion.ReplyTimeoutError)

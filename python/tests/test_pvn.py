import os
import socket
import subprocess
import sys

import pytest

import pvn


@pytest.mark.parametrize("item, kind, expected", [
    ("DEMO:FT101.F_CV", float, None),
    ("DEMO:FT101.E_CV", float, None),
    ("DEMO:FT101.L_CV", int, None),
    ("DEMO:FT101.A_DESC", str, "Feed flow"),
    ("DEMO:FT101.A_EGU", str, "m3/h"),
    ("DEMO:FT101.B_SCAN", bytes, None),
])
def test_read_gives_the_fields_own_type(item, kind, expected):
    value = pvn.read(item)
    assert type(value) is kind
    if expected is not None:
        assert value == expected


def test_group_reads_every_item_in_one_request_and_matches_one_call_reads():
    items = ["DEMO:FT101.F_HILIM", "DEMO:LT101.A_DESC", "DEMO:FT102.A_TAG"]
    with pvn.Group() as g:
        added = [g.add(i) for i in items]
        g.read()
        assert [a.status for a in added] == [0, 0, 0]
        assert g.values() == pvn.read(*items)
        assert added[2].value == "FT102"


@pytest.mark.parametrize("item, value", [
    ("DEMO:TT101.F_HILIM", 150.5),
    ("DEMO:TT101.E_CV", 1.0e-300),
    ("DEMO:TT101.L_CV", -(2 ** 40)),
    ("DEMO:TT101.A_DESC", "Reactor temperature (test)"),
])
def test_write_then_read_back(item, value):
    pvn.write(item, value)
    assert pvn.read(item) == value


def test_write_several_in_one_request():
    pvn.write({"DEMO:PT101.F_LOLIM": 2.5, "DEMO:PT101.F_HILIM": 97.5})
    assert pvn.read("DEMO:PT101.F_LOLIM", "DEMO:PT101.F_HILIM") == [2.5, 97.5]


def test_staged_group_write_reaches_the_node():
    with pvn.Group() as g:
        desc = g.add("DEMO:AT101.A_DESC")
        desc.value = "analyser"
        g.write()
        g.read()
        assert desc.value == "analyser"


def test_watch_yields_count_samples_typed_like_read():
    samples = list(pvn.watch(["DEMO:FT101.F_CV", "DEMO:FT101.A_TAG"], interval=0.01, count=3))
    assert len(samples) == 3
    assert all(isinstance(s[0], float) and s[1] == "FT101" for s in samples)
    assert list(pvn.watch("DEMO:FT101.A_TAG", interval=0.01, count=2)) == ["FT101", "FT101"]


def test_listings_of_the_demo_node():
    assert "DEMO" in pvn.nodes()
    ai = pvn.tags("DEMO", "AI")
    assert {"FT101", "LT101", "FT102"} <= set(ai)
    assert pvn.tags("DEMO", "AI", "FT*") == [t for t in ai if t.startswith("FT")]
    assert set(ai) <= set(pvn.tags("DEMO"))
    assert {"A_DESC", "F_CV", "E_CV", "L_CV"} <= set(pvn.fields("DEMO", "AI"))


@pytest.mark.parametrize("call, status", [
    (lambda: pvn.read("DEMO:NOSUCH.F_CV"), 1750),
    (lambda: pvn.read("DEMO:FT101.F_NOSUCH"), 1750),
    (lambda: pvn.read("DEMO:FT101.F_CV", "DEMO:NOSUCH.A_DESC"), 1750),
    (lambda: pvn.write("DEMO:NOSUCH.F_CV", 1.0), 1750),
    (lambda: pvn.read("no colon or dot"), 100),
    (lambda: pvn.read(), 100),
    (lambda: pvn.fields("DEMO", "NOTYPE"), 100),
])
def test_bad_items_raise_the_status_and_its_text(call, status):
    with pytest.raises(pvn.Error) as raised:
        call()
    assert raised.value.status == status
    assert raised.value.text
    assert str(status) in str(raised.value)


def test_error_names_the_bad_item_and_carries_the_library_text():
    with pytest.raises(pvn.Error) as raised:
        pvn.read("DEMO:FT101.F_CV", "DEMO:NOSUCH.A_DESC")
    assert raised.value.item == "DEMO:NOSUCH.A_DESC"
    assert raised.value.text == pvn.error_text(1750)


# Values that do not fit their field: each is refused with the item and the
# reason, and the field keeps what it held.
@pytest.mark.parametrize("item, value, status, reason", [
    ("DEMO:FT101.A_DESC", 5, 1314, "is an int; the field takes text"),
    ("DEMO:FT101.A_DESC", 2.5, 1314, "is a float; the field takes text"),
    ("DEMO:FT101.A_DESC", b"bytes", 1314, "is a bytes; the field takes text"),
    ("DEMO:FT101.A_DESC", "x" * 60, 100, "is 60 bytes long; the field holds at most 39"),
    ("DEMO:FT101.A_DESC", "x" * 40, 100, "is 40 bytes long; the field holds at most 39"),
    ("DEMO:FT101.A_DESC", "a\0b", 100, "holds a NUL character"),
    ("DEMO:FT101.L_CV", 2.5, 1314, "is not a whole number"),
    ("DEMO:FT101.L_CV", "7", 1314, "is a str; the field takes a whole number"),
    ("DEMO:FT101.L_CV", True, 1314, "is a bool"),
    ("DEMO:FT101.L_CV", 2 ** 63, 100, "outside the range of a 64-bit integer"),
    ("DEMO:FT101.L_CV", float("nan"), 1314, "is not a whole number"),
    ("DEMO:FT101.F_HILIM", "150", 1314, "is a str; the field takes a number"),
    ("DEMO:FT101.F_HILIM", 1e39, 100, "outside the range of a 32-bit float"),
    ("DEMO:FT101.F_HILIM", 1e-40, 100, "too small for a 32-bit float"),
    ("DEMO:FT101.F_HILIM", float("inf"), 1321, "is not finite"),
    pytest.param("DEMO:FT101.E_CV", 10 ** 400, 100, "outside the range of a 64-bit float", id="10**400"),
    ("DEMO:FT101.E_CV", float("nan"), 1321, "is not finite"),
    ("DEMO:FT101.B_SCAN", "text", 1314, "is a str; the field takes"),
    pytest.param("DEMO:FT101.B_SCAN", b"\0" * 99, 100, "is 99 bytes; the field takes exactly", id="99 bytes"),
])
def test_a_value_that_does_not_fit_its_field_is_refused_not_changed(item, value, status, reason):
    before = pvn.read(item)
    with pytest.raises(pvn.Error) as raised:
        pvn.write(item, value)
    assert (raised.value.status, raised.value.item) == (status, item)
    assert reason in raised.value.text
    assert str(raised.value).startswith(f"{item}: {status} {value!r} ")
    after = pvn.read(item)
    assert after == before or (after != after and before != before)


def test_one_value_that_does_not_fit_keeps_the_whole_request_from_the_node():
    before = pvn.read("DEMO:FT102.F_HILIM")
    with pytest.raises(pvn.Error) as raised:
        pvn.write({"DEMO:FT102.F_HILIM": before + 1, "DEMO:FT102.L_CV": 0.5})
    assert raised.value.item == "DEMO:FT102.L_CV"
    assert pvn.read("DEMO:FT102.F_HILIM") == before


@pytest.mark.parametrize("item, value, stored", [
    ("DEMO:FT102.L_CV", 3.0, 3),                       # a whole float is a whole number
    ("DEMO:FT102.F_HILIM", 120, 120.0),                # an int is a number
    ("DEMO:FT102.E_CV", -(2 ** 60), float(-(2 ** 60))),
    ("DEMO:FT102.A_DESC", "y" * 39, "y" * 39),         # exactly the field
    ("DEMO:FT102.A_DESC", "", ""),
])
def test_values_that_fit_are_stored_as_given(item, value, stored):
    pvn.write(item, value)
    got = pvn.read(item)
    assert got == stored and type(got) is type(stored)


def test_a_long_text_is_cut_only_when_asked_and_never_inside_a_character():
    pvn.write("DEMO:FT102.A_DESC", "z" * 60, cut=True)
    assert pvn.read("DEMO:FT102.A_DESC") == "z" * 39
    # 38 ASCII bytes and a two-byte character: the character does not fit
    pvn.write("DEMO:FT102.A_DESC", "z" * 38 + "\u00e9", cut=True)
    assert pvn.read("DEMO:FT102.A_DESC") == "z" * 38
    with pvn.Group() as g:
        desc = g.add("DEMO:FT102.A_DESC")
        desc.value = "w" * 45
        with pytest.raises(pvn.Error):
            g.write()
        desc.value = "w" * 45
        g.write(cut=True)
        g.read()
        assert desc.value == "w" * 39


def test_a_closed_group_refuses_work():
    g = pvn.Group()
    item = g.add("DEMO:FT101.F_CV")
    g.close()
    with pytest.raises(pvn.Error) as raised:
        item.value
    assert raised.value.status == 100
    g.close()  # closing twice is harmless


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_node_that_is_down_raises_its_connection_status_on_read_and_write(tmp_path):
    # The library reads its configuration once per process: a fresh
    # interpreter gets one with a node that nobody serves.
    config = tmp_path / "pvn.toml"
    config.write_text(f'[nodes.DOWN]\naddress = "127.0.0.1:{_free_port()}"\ntimeout_ms = 2000\n')
    env = dict(os.environ, PVN_CONFIG=str(config))
    if os.environ.get("PVN_PYTHON_INSTALLED") != "1":
        env["PYTHONPATH"] = os.path.join(os.path.dirname(__file__), "..")
    script = """
import pvn
for call in (lambda: pvn.read("DOWN:FT101.F_CV"), lambda: pvn.write("DOWN:FT101.F_CV", 1.0),
             lambda: pvn.write("DOWN:FT101.A_DESC", "text")):
    try:
        call()
        print("no error")
    except pvn.Error as e:
        print(e.status, e.item)
"""
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["1605 DOWN:FT101.F_CV", "1605 DOWN:FT101.F_CV",
                                        "1605 DOWN:FT101.A_DESC"]

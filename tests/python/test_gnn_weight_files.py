"""GNNPredecoder weight files: layout, round trips, agreement with the independent safetensors
package, every load error with the model left unchanged, and saves that never destroy a file."""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import velmor_decoder_v3 as vd
from test_detector_graph import fixture
from test_gnn_predecoder import assert_same_params, params_of

DEFAULT = (10, 8, 64, 3)


def trained(sizes=DEFAULT):
    m = vd.GNNPredecoder(*sizes)
    m.train([fixture()], [[0.1, 2.0, 0.5, 3.0, 1.0, 0.2]], 2)
    return m


def split(data):
    n = struct.unpack("<Q", data[:8])[0]
    return n, data[8:8 + n], data[8 + n:]


def test_default_model_file_layout(tmp_path):
    path = tmp_path / "w.safetensors"
    vd.GNNPredecoder(*DEFAULT).save_weights(str(path))
    data = path.read_bytes()
    n, header, body = split(data)
    assert n % 8 == 0 and len(body) == 325_640 and len(data) == 8 + n + 325_640
    text = header.decode()
    assert text.startswith('{"__metadata__":{},"edge_readout.b1":{"dtype":"F64","shape":[64],"data_offsets":[0,512]}')
    assert text == text.rstrip() + " " * (len(text) - len(text.rstrip())) and " " not in text.rstrip()
    parsed = json.loads(text)  # keeps the file's key order
    names = list(parsed)[1:]
    assert names == sorted(names, key=str.encode) and len(names) == 16
    assert names[:4] == ["edge_readout.b1", "edge_readout.b2", "edge_readout.w1", "edge_readout.w2"]
    assert names[4:8] == ["layers.0.b_message", "layers.0.b_update", "layers.0.w_message", "layers.0.w_update"]
    end = 0
    for name in names:
        info = parsed[name]
        assert list(info) == ["dtype", "shape", "data_offsets"] and info["dtype"] == "F64"
        assert info["data_offsets"] == [end, end + 8 * int(np.prod(info["shape"]))]
        end = info["data_offsets"][1]
    assert sum(int(np.prod(parsed[k]["shape"])) for k in names) == 40_705


def test_layer_names_sort_as_text(tmp_path):
    path = tmp_path / "w"
    vd.GNNPredecoder(2, 1, 1, 11).save_weights(str(path))
    layers = [k.split(".")[1] for k in json.loads(split(path.read_bytes())[1]) if k.startswith("layers.")][::4]
    assert layers == ["0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"]


def test_save_then_load_is_bit_identical(tmp_path):
    a = trained()
    a.save_weights(str(tmp_path / "a"))
    b = vd.GNNPredecoder(*DEFAULT)
    b.learning_rate, b.l2_lambda = 0.5, 0.25
    b.load_weights(str(tmp_path / "a"))
    b.save_weights(str(tmp_path / "b"))
    assert (tmp_path / "a").read_bytes() == (tmp_path / "b").read_bytes()
    assert b.forward(fixture()) == a.forward(fixture())
    assert (b.learning_rate, b.l2_lambda) == (0.5, 0.25)  # only parameter values are loaded


def test_safetensors_package_agrees_both_ways(tmp_path):
    m = trained()
    ours = tmp_path / "ours"
    m.save_weights(str(ours))
    arrays = load_file(str(ours))
    assert all(v.dtype == np.float64 for v in arrays.values()) and len(arrays) == 16
    assert_same_params({k: v.astype(np.float32) for k, v in arrays.items()}, params_of(m, tmp_path))
    # A file written by the package (its own header order and padding) loads; float64 values are
    # narrowed to the nearest float32, beyond-range values to infinities.
    rng = np.random.default_rng(5)
    theirs = {k: rng.normal(size=v.shape) for k, v in arrays.items()}
    theirs["edge_readout.b2"] = np.array([1e300])
    save_file(theirs, str(tmp_path / "theirs"), metadata={"note": "anything"})
    m.load_weights(str(tmp_path / "theirs"))
    m.save_weights(str(ours))
    got = load_file(str(ours))
    with np.errstate(over="ignore"):
        for k, v in theirs.items():
            np.testing.assert_array_equal(got[k], v.astype(np.float32).astype(np.float64), err_msg=k)
    assert got["edge_readout.b2"][0] == np.inf


def test_extra_tensors_and_layers_are_ignored(tmp_path):
    src = trained((10, 8, 8, 3))
    src.save_weights(str(tmp_path / "three"))
    extra = load_file(str(tmp_path / "three"))
    extra["unrelated"] = np.zeros((2, 2), np.float32)
    save_file(extra, str(tmp_path / "extra"))
    two = vd.GNNPredecoder(10, 8, 8, 2)
    two.load_weights(str(tmp_path / "extra"))  # a third layer and an F32 tensor are never read
    p = params_of(two, tmp_path)
    assert all(np.array_equal(p[k], extra[k].astype(np.float32)) for k in p)


def test_hidden_size_zero_round_trip(tmp_path):
    m = vd.GNNPredecoder(3, 2, 0, 1)
    m.save_weights(str(tmp_path / "z"))
    shapes = {k: v["shape"] for k, v in json.loads(split((tmp_path / "z").read_bytes())[1]).items() if k[0] != "_"}
    assert shapes["layers.0.w_message"] == [0, 0] and shapes["edge_readout.w2"] == [0, 0]
    assert shapes["edge_readout.b2"] == [1]
    m.load_weights(str(tmp_path / "z"))


def corrupt_cases(good):
    """(name, file bytes, expected message) for damaged or foreign containers."""
    n, header, body = split(good)
    head = lambda h, data=body: container(h, data)  # noqa: E731
    parsed = json.loads(header)
    first = list(parsed)[1]

    def shifted(**change):
        h = json.loads(header)
        h[first].update(change)
        return h

    return [
        ("empty", b"", "HeaderTooSmall"),
        ("seven bytes", b"\x00" * 7, "HeaderTooSmall"),
        ("header too large", struct.pack("<Q", 100_000_001) + b"{}", "HeaderTooLarge"),
        ("header past end", struct.pack("<Q", 64) + b"{}", "InvalidHeaderLength"),
        ("huge header length", b"\xff" * 8 + b"{}", "HeaderTooLarge"),
        ("not utf-8", struct.pack("<Q", 8) + b'{"\xff":1}  ', "InvalidHeader"),
        ("not json", struct.pack("<Q", 8) + b"nonsense", "InvalidHeaderDeserialization"),
        ("json array", struct.pack("<Q", 8) + b"[1,2,3] ", "InvalidHeaderDeserialization"),
        ("deep nesting", struct.pack("<Q", 4000) + b"[" * 2000 + b"]" * 2000, "InvalidHeaderDeserialization"),
        ("unknown dtype", head(shifted(dtype="F65")), "InvalidHeaderDeserialization"),
        ("negative offset", head(shifted(data_offsets=[-8, 504])), "InvalidHeaderDeserialization"),
        ("metadata not strings", head(dict(parsed, __metadata__={"a": 1})), "InvalidHeaderDeserialization"),
        ("gap", head(shifted(data_offsets=[8, 520]), body + b"\0" * 8), f"InvalidOffset({first})"),
        ("offset beyond", head(shifted(data_offsets=[2**64 - 8, 2**64 - 1])), "InvalidOffset("),
        ("bytes disagree with shape", head(shifted(shape=[63])), "TensorInvalidInfo"),
        ("shape overflow", head(shifted(shape=[2**32, 2**32, 2])), "ValidationOverflow"),
        ("truncated", good[:-8], "MetadataIncompleteBuffer"),
        ("trailing bytes", good + b"\0" * 8, "MetadataIncompleteBuffer"),
    ]


def container(header, data):
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def test_damaged_files_are_refused_and_model_unchanged(tmp_path):
    m = trained((10, 8, 8, 2))
    good = tmp_path / "good"
    m.save_weights(str(good))
    before = good.read_bytes()
    for name, data, text in corrupt_cases(before):
        path = tmp_path / "bad"
        path.write_bytes(data)
        with pytest.raises(RuntimeError) as e:
            m.load_weights(str(path))
        assert str(e.value).startswith("SafeTensors deserialization error: " + text), name
        m.save_weights(str(good))
        assert good.read_bytes() == before, name


def test_load_errors_in_check_order_and_model_unchanged(tmp_path):
    m = trained((10, 8, 8, 2))
    m.save_weights(str(tmp_path / "before"))
    params = load_file(str(tmp_path / "before"))

    def variant(**changes):
        path = tmp_path / f"v{len(os.listdir(tmp_path))}"
        p = dict(params)
        for k, v in changes.items():
            if v is None:
                del p[k]
            else:
                p[k] = v
        save_file(p, str(path))
        return str(path)

    (tmp_path / "dir").mkdir()
    cases = [
        (str(tmp_path / "missing"), "IO error: No such file or directory (os error 2)"),
        (str(tmp_path / "nul\0name"), "IO error: file name contained an unexpected NUL byte"),
        (str(tmp_path / "dir"), "IO error: No such device (os error 19)"),
        (variant(**{"layers.1.w_update": None}), "Tensor not found: layers.1.w_update"),
        (variant(**{"layers.0.b_message": params["layers.0.b_message"].astype(np.float32)}),
         "Dtype mismatch for 'layers.0.b_message': expected F64, got F32"),
        # Wrong in shape and type: the shape is reported.
        (variant(**{"edge_readout.w2": np.zeros((2, 8), np.float32)}),
         "Shape mismatch for 'edge_readout.w2': expected [1, 8], got [2, 8]"),
        (variant(**{"edge_readout.b2": np.zeros(()), "layers.0.w_message": None}),
         "Tensor not found: layers.0.w_message"),
        (variant(**{"edge_readout.b2": np.zeros(())}), "Shape mismatch for 'edge_readout.b2': expected [1], got []"),
    ]
    for path, text in cases:
        with pytest.raises(RuntimeError) as e:
            m.load_weights(path)
        assert str(e.value) == text
        m.save_weights(str(tmp_path / "after"))
        assert (tmp_path / "after").read_bytes() == (tmp_path / "before").read_bytes(), text
    # Another hidden size fails on the first tensor read.
    with pytest.raises(RuntimeError, match=re.escape("'layers.0.w_message': expected [16, 18], got [8, 18]")):
        vd.GNNPredecoder(10, 8, 16, 2).load_weights(str(tmp_path / "before"))


def test_misaligned_foreign_file(tmp_path):
    # A header length that is not a multiple of 8 puts every tensor off alignment.
    m = vd.GNNPredecoder(2, 1, 1, 1)
    m.save_weights(str(tmp_path / "ok"))
    n, header, body = split((tmp_path / "ok").read_bytes())
    text = header.rstrip()
    (tmp_path / "odd").write_bytes(struct.pack("<Q", len(text) + 1) + text + b" " + body)
    assert (8 + len(text) + 1) % 8 != 0
    with pytest.raises(RuntimeError, match=r"^SafeTensors deserialization error: Pointer 0x[0-9a-f]+ is not 8-byte "
                                           r"aligned for element type \(alignment 8\)$"):
        m.load_weights(str(tmp_path / "odd"))


@pytest.mark.parametrize("path,text", [
    ("missing_dir/w", "No such file or directory (os error 2)"),
    ("nul\0", "file name contained an unexpected NUL byte"),
    ("", "No such file or directory (os error 2)"),
    (".", "Is a directory (os error 21)"),
    ("new_dir/", "Is a directory (os error 21)"),
])
def test_save_errors(tmp_path, path, text):
    with pytest.raises(RuntimeError) as e:
        vd.GNNPredecoder(2, 1, 1, 1).save_weights(f"{tmp_path}/{path}" if path else "")
    assert str(e.value) == text
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]


def test_failed_save_leaves_the_old_file_intact(tmp_path):
    # A file-size limit makes the write fail part-way: the old file must survive whole.
    path = tmp_path / "w"
    vd.GNNPredecoder(2, 1, 1, 1).save_weights(str(path))
    old = path.read_bytes()
    code = textwrap.dedent(f"""
        import resource, signal, sys
        import velmor_decoder_v3 as vd
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        try:
            vd.GNNPredecoder(10, 8, 64, 3).save_weights({str(path)!r})
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.strip() == "File too large (os error 27)"
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["w"]


def test_save_keeps_mode_and_follows_symlinks(tmp_path):
    m = vd.GNNPredecoder(2, 1, 1, 1)
    target = tmp_path / "target"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    link = tmp_path / "link"
    link.symlink_to("target")
    m.save_weights(str(link))
    assert link.is_symlink() and os.readlink(link) == "target"
    assert load_file(str(target)).keys() and (os.stat(target).st_mode & 0o777) == 0o640
    # A dangling link creates the file it names; a new file gets 0666 less the umask.
    (tmp_path / "dangling").symlink_to("created")
    mask = os.umask(0o022)
    try:
        m.save_weights(str(tmp_path / "dangling"))
    finally:
        os.umask(mask)
    assert (os.stat(tmp_path / "created").st_mode & 0o777) == 0o644
    assert sorted(os.listdir(tmp_path)) == ["created", "dangling", "link", "target"]


def test_save_into_a_fifo_writes_through_it(tmp_path):
    # A special file is written into, never replaced by a regular file (a rename over
    # /dev/null would turn the device into a file for the whole machine).
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    m = vd.GNNPredecoder(2, 1, 1, 1)
    with pytest.raises(RuntimeError, match=r"^No such device or address \(os error 6\)$"):
        m.save_weights(str(fifo))  # no reader: refused at once, not blocked
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        m.save_weights(str(fifo))
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    m.save_weights(str(tmp_path / "plain"))
    assert received == (tmp_path / "plain").read_bytes()
    assert fifo.is_fifo() and sorted(os.listdir(tmp_path)) == ["pipe", "plain"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
def test_save_keeps_the_owner_of_the_file_it_replaces(tmp_path):
    path = tmp_path / "w"
    path.write_bytes(b"old")
    os.chown(path, 12345, 23456)
    os.chmod(path, 0o640)
    vd.GNNPredecoder(2, 1, 1, 1).save_weights(str(path))
    st = os.stat(path)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (12345, 23456, 0o640)
    assert load_file(str(path)).keys()


def test_save_through_a_descriptor_link_writes_into_the_pipe(tmp_path):
    # /proc/self/fd/N (and /dev/stdout) name "pipe:[n]", which only the kernel can follow.
    r, w = os.pipe()
    try:
        vd.GNNPredecoder(2, 1, 1, 1).save_weights(f"/proc/self/fd/{w}")
        received = os.read(r, 1 << 16)
    finally:
        os.close(r)
        os.close(w)
    vd.GNNPredecoder(2, 1, 1, 1).save_weights(str(tmp_path / "plain"))
    assert received == (tmp_path / "plain").read_bytes()

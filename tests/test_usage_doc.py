"""docs/usage.md runs as written: its code blocks, in order, in one interpreter."""
import os
import re

from conftest import log_record_lines, run_python

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DOC = os.path.join(ROOT, "docs", "usage.md")


def fenced_blocks():
    """(info string, body) of every fenced block of the guide, in order."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^```([^\n]*)\n(.*?)^```\s*$", text, re.S | re.M)


def test_every_block_is_python_and_no_block_is_indented():
    blocks = fenced_blocks()
    assert len(blocks) >= 10 and {info for info, _ in blocks} == {"python"}
    with open(DOC, encoding="utf-8") as f:
        outside = re.sub(r"^```.*?^```\s*$", "", f.read(), flags=re.S | re.M)
    # An indented line after a blank line would be a code block of its own that no one runs.
    assert not re.search(r"\n\n {4}\S", outside)


def test_code_blocks_run_in_order(tmp_path):
    code = "\n".join(body for _, body in fenced_blocks())
    proc = run_python(code, env={"PYTHONPATH": os.path.join(ROOT, "examples")}, cwd=tmp_path)
    # The guide's own log choice: no records in its output, only its prints and evGW's two lines per call.
    assert log_record_lines(proc.stdout) == []
    assert "evGW@PBE: HOMO " in proc.stdout and "singlets (eV):" in proc.stdout
    # Everything it writes is in the working directory.
    assert sorted(os.listdir(tmp_path)) == ["water_df.h5", "water_mf.h5", "water_record.h5", "water_record.json"]
    # The keys section 6 names for the dictionaries of load_df_tensors and load_pyscf_data.
    assert "['df_3c', 'df_2c', 'memory_mapped', 'path'] ['path', 'lazy_load', 'mo_coeff', 'mo_energy', 'mo_occ']" in (
        proc.stdout)

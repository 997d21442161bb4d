"""Spreadsheet (.xlsx) inputs of a blueprint, with workbooks written by openpyxl."""

import datetime
import re
import zipfile

import pytest

openpyxl = pytest.importorskip("openpyxl")

from test_blueprint import build, failure, rows  # noqa: E402


def workbook(path, sheets):
    """sheets: name -> {cell reference: value}; date cells get a date format."""
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, cells in sheets.items():
        ws = wb.create_sheet(name)
        for ref, value in cells.items():
            ws[ref] = value
            if isinstance(value, datetime.datetime):
                ws[ref].number_format = "yyyy-mm-dd hh:mm:ss"
            elif isinstance(value, datetime.date):
                ws[ref].number_format = "yyyy-mm-dd"
    wb.save(path)


def blueprint(knobs=None, **node):
    entry = {"format": "xlsx", "path": "book.xlsx"}
    entry.update(knobs or {})
    return {"files": {"book": entry}, "nodes": {"Item": {"file": "book", **node}}}


def test_a_sheet_becomes_typed_nodes_and_error_cells_are_reported(tmp_path):
    cells = {"B3": "id", "C3": "price", "E3": "made", "F3": "ok", "G3": "at", "H3": "qty"}
    data = [
        (1, 12.0, "skip", datetime.date(2024, 3, 1), True, datetime.datetime(2024, 3, 1, 8, 30), 1),
        (2, "#DIV/0!", "skip", datetime.date(2024, 3, 2), False, datetime.datetime(2024, 3, 2), 2.5),
        (3, "#DIV/0!", "skip", None, True, None, None),
        (4, "#DIV/0!", "skip", datetime.date(2024, 3, 4), False, None, 3),
    ]
    for k, (i, price, d_text, made, ok, at, qty) in enumerate(data):
        row = 4 + k
        cells.update({f"B{row}": i, f"C{row}": price, f"D{row}": d_text, f"F{row}": ok, f"H{row}": qty})
        if made:
            cells[f"E{row}"] = made
        if at:
            cells[f"G{row}"] = at
    workbook(tmp_path / "book.xlsx", {"First": {"A1": "ignored"}, "Data": cells})
    g, _, caught = build(tmp_path, blueprint({"sheet": "Data", "header_row": 3}, pk="id"))
    assert rows(g, "MATCH (n:Item) RETURN n.id, n.price, toString(n.made), n.ok, n.qty ORDER BY n.id") == [
        (1, 12, "2024-03-01", True, 1.0),
        (2, None, "2024-03-02", False, 2.5),
        (3, None, None, True, None),
        (4, None, "2024-03-04", False, 3.0),
    ]
    # The column under a blank header cell is not read at all.
    assert "skip" not in str(rows(g, "MATCH (n:Item) RETURN properties(n)"))
    at = rows(g, "MATCH (n:Item) WHERE n.at IS NOT NULL RETURN toString(n.at) ORDER BY n.id")
    # A date-time column counts as a date column: the time of day is not kept.
    assert at == [("2024-03-01",), ("2024-03-02",)]
    errors = [w for w in caught if "stored as null" in w]
    assert len(errors) == 1
    assert "xlsx book.xlsx sheet 'Data' column 'price': cell C5 is #DIV/0! (3 cells in this column); stored as null" in errors[0]


@pytest.mark.parametrize(
    "knobs, message",
    [
        ({"sheet": 5}, "xlsx book.xlsx: no sheet at position 5 (counting from 0) — it has 'One', 'Two'."),
        ({"sheet": "one"}, "xlsx book.xlsx: no sheet named 'one' — it has 'One', 'Two'."),
        ({"header_row": 1}, "xlsx book.xlsx sheet 'One': 'header_row' is 1, but the sheet's rows with content are 3–5."),
        ({"header_row": 4}, "xlsx book.xlsx sheet 'One' row 4: the header row is empty"),
        ({"unpivot": {"id_columns": ["nope"], "name_to": "year", "value_to": "v"}, "header_row": 3},
         "xlsx book.xlsx sheet 'One': 'unpivot' names id column 'nope', which the header row does not have — it has 'id'."),
    ],
)
def test_sheet_choice_and_header_failures(tmp_path, knobs, message):
    workbook(tmp_path / "book.xlsx", {"One": {"B3": "id", "C5": 5}, "Two": {"A1": "x"}})
    assert message in failure(tmp_path, blueprint(knobs, pk="id"), strict=True)


def test_unpivot_turns_columns_into_rows(tmp_path):
    workbook(tmp_path / "book.xlsx", {"S": {"A1": "site", "B1": "2020", "C1": "2021", "A2": 7, "B2": 10, "A3": 8, "C3": 4}})
    bp = {
        "files": {"book": {"format": "xlsx", "path": "book.xlsx",
                           "unpivot": {"id_columns": ["site"], "name_to": "year", "value_to": "v"}}},
        "nodes": {"Obs": {"file": "book", "pk": "auto"}},
    }
    g, _, _ = build(tmp_path, bp)
    assert rows(g, "MATCH (n:Obs) RETURN n.site, n.year, n.v ORDER BY n.site") == [(7, 2020, 10), (8, 2021, 4)]


def rewrite(path, part, change):
    data = {}
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            data[name] = z.read(name)
    data[part] = change(data.get(part, b""))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, blob in data.items():
            z.writestr(name, blob)


def test_hostile_workbooks_fail_with_a_message(tmp_path):
    book = tmp_path / "book.xlsx"
    workbook(book, {"S": {"A1": "id", "A2": 1, "A3": 2}})
    # A dimension claiming the whole sheet does not size anything.
    rewrite(book, "xl/worksheets/sheet1.xml",
            lambda b: re.sub(rb'<dimension ref="[^"]*"', b'<dimension ref="A1:XFD1048576"', b))
    g, _, _ = build(tmp_path, blueprint(pk="id"))
    assert rows(g, "MATCH (n:Item) RETURN count(n)") == [(2,)]
    # Shared strings, with their escapes, name the header.
    rewrite(book, "xl/sharedStrings.xml", lambda b: b'<sst><si><r><t>i</t></r><r><t>d_x0041_</t></r></si></sst>')
    rewrite(book, "xl/worksheets/sheet1.xml", lambda b: b.replace(b'<c r="A1" t="inlineStr"><is><t>id</t></is></c>',
                                                                  b'<c r="A1" t="s"><v>0</v></c>'))
    g, _, _ = build(tmp_path, blueprint(pk="idA"))
    assert rows(g, "MATCH (n:Item) RETURN n.id ORDER BY n.id") == [(1,), (2,)]
    # A part that inflates a thousandfold is refused before it is read.
    rewrite(book, "xl/styles.xml", lambda b: b + b" " * (16 << 20))
    assert re.search(r"xlsx open book.xlsx: part 'xl/styles.xml' inflates \d+ bytes to \d+, which exceeds",
                     failure(tmp_path, blueprint(pk="id"), strict=True))
    book.write_bytes(b"not a zip")
    assert "xlsx open book.xlsx: not an xlsx workbook" in failure(tmp_path, blueprint(pk="id"), strict=True)
    # A cell reference beyond the sheet's last column.
    workbook(book, {"S": {"A1": "id", "A2": 1}})
    rewrite(book, "xl/worksheets/sheet1.xml", lambda b: b.replace(b'r="A2"', b'r="XFE2"'))
    assert "xlsx book.xlsx sheet 'S': cell reference 'XFE2' is malformed or outside the sheet" in failure(
        tmp_path, blueprint(pk="id"), strict=True)


def test_durations_keep_their_serial_and_the_1904_date_system_is_read(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"], ws["B1"], ws["C1"] = "id", "took", "on"
    ws["A2"], ws["B2"], ws["C2"] = 1, 1.5, datetime.date(2024, 3, 1)
    ws["B2"].number_format = "[h]:mm"
    ws["C2"].number_format = "yyyy-mm-dd"
    wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    wb.save(tmp_path / "book.xlsx")
    g, _, _ = build(tmp_path, blueprint(pk="id"))
    # A duration cell reads as its serial number (days) and gives its column
    # no type, so the build infers one; the date counts from 1904.
    assert rows(g, "MATCH (n:Item) RETURN n.took, toString(n.on)") == [(1.5, "2024-03-01")]

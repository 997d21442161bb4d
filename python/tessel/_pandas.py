"""Builds pandas DataFrames from the columns that the native module prepares.

The native module lays a result out column by column (a numpy array for a
uniformly numeric or boolean column, a list of Python values otherwise) and
calls :func:`dataframe`; pandas is imported only here, on first use.
"""

import pandas as pd


def _datetime_column(values):
    # Dates (and timestamps beside them) as nanosecond datetimes. A value that
    # the nanosecond range cannot hold keeps the column as Python objects, so
    # nothing is lost or shifted.
    try:
        return pd.Series(pd.to_datetime(values), dtype="datetime64[ns]")
    except (pd.errors.OutOfBoundsDatetime, OverflowError, ValueError, TypeError):
        return pd.Series(values, dtype="object")


def _apply(values, dtype):
    if dtype is None:
        return values
    if dtype == "datetime64[ns]":
        return _datetime_column(values)
    if dtype == "object":
        return pd.Series(values, dtype="object")
    return pd.Series(values, dtype=dtype)


def _columns_of_rows(rows, columns):
    names = list(dict.fromkeys(columns)) if columns is not None else []
    seen = set(names)
    for row in rows:
        for key in row:
            if key not in seen:
                seen.add(key)
                names.append(key)
    return {name: [row.get(name) for row in rows] for name in names}


def dataframe(data, columns=None, dtypes=None, native_dtypes=None):
    """A DataFrame from ``data``, a dict from column name to column values,
    or a list of row dicts (a key a row lacks is a missing cell there).

    ``columns`` gives the column order (a name may repeat; each occurrence
    shows the one column that ``data`` holds under it). ``native_dtypes``
    names, per column, the dtype the values must take (``None``: let pandas
    infer); ``dtypes`` names pandas dtypes to convert the built columns to.
    """
    if isinstance(data, list):
        data = _columns_of_rows(data, columns)
    if columns is None:
        columns = list(data)
    else:
        columns = list(columns)
    native_dtypes = native_dtypes or {}
    built = {}
    for name in dict.fromkeys(columns):
        values = data[name]
        built[name] = _apply(values, native_dtypes.get(name))
    frame = pd.DataFrame(built, columns=list(built))
    if len(built) != len(columns):
        frame = frame.loc[:, columns]
    if dtypes:
        for name, dtype in dtypes.items():
            if dtype is not None and name in built:
                frame[name] = frame[name].astype(dtype)
    return frame

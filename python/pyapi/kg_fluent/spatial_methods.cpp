// KnowledgeGraph methods that narrow or summarise a selection by position:
// within_bounds, near_point, near_point_m, contains_point and
// intersects_geometry (each a new handle whose selection is one root group
// of the kept nodes), and bounds, centroid and wkt_centroid. Points come
// from the type's declared location (set_spatial), else the "latitude" and
// "longitude" properties, unless the call names others; shapes from the
// declared geometry, else the "geometry" property.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "geometry/measures.h"
#include "geometry/wkt.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/fluent/spatial_filters.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

using fluent::CoordinateFields;

// Shown for any failure to import a shapely module, whatever the cause.
constexpr const char* kShapelyMissing = "shapely is required for as_shapely=True. Install it with: pip install shapely";

// The coordinate field names a call gives (absent or None: unset).
struct GivenFields {
  // The two are independent: a call may name one and leave the other unset for
  // configured_coordinate_fields to settle.
  std::optional<std::string> latitude, longitude;
};

// Reads the longitude name from the slot right after the latitude's, so each argument table must
// keep lat_field directly before lon_field: slots 4 and 5 for within_bounds, 3 and 4 for
// near_point, 0 and 1 for bounds.
bool given_fields(const BoundArgs& args, std::size_t lat_slot, GivenFields& out) {
  return optional_text(args, lat_slot, out.latitude) && optional_text(args, lat_slot + 1, out.longitude);
}

// Fills out from slots 0 to count - 1, so a method's numbers must come first in its argument table
// and out must have room for count values. On failure the rest of out stays unset.
bool read_numbers(const BoundArgs& args, std::size_t count, double* out) {
  for (std::size_t i = 0; i < count; ++i)
    if (!args.to_f64(i, out[i])) return false;
  return true;
}

// A WKT text: a str, or an object whose `wkt` attribute is a str.
std::optional<std::string> geometry_arg_to_wkt(PyObject* o) {
  if (PyUnicode_Check(o)) {
    const char* text = PyUnicode_AsUTF8AndSize(o, nullptr);
    // Null means the str has no UTF-8 form and the error is already set. Otherwise the text is
    // copied, since the buffer belongs to the object.
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  }
  Ref probe = Ref::steal(PyObject_GetAttrString(o, "wkt"));
  if (!probe) {
    // Only a missing attribute is reworded as a TypeError. An exception of another kind raised by
    // the object's own wkt property goes to the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError,
                      "Expected a WKT string or a geometry object with a .wkt property (e.g. shapely geometry)");
    }
    return std::nullopt;
  }
  Ref wkt = Ref::steal(PyObject_GetAttrString(o, "wkt"));
  if (!wkt) return std::nullopt;
  // The attribute exists but may be a method or some other value, which is refused with its own
  // message and not called.
  if (!PyUnicode_Check(wkt.get())) {
    PyErr_SetString(PyExc_TypeError, "Object has a .wkt attribute but it did not return a string");
    return std::nullopt;
  }
  const char* text = PyUnicode_AsUTF8AndSize(wkt.get(), nullptr);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// module.attribute(*args), with the import's failure replaced by the
// shapely hint.
Ref call_shapely(const char* module, const char* attribute, Ref args) {
  // An empty args means building the tuple failed with an error set. Returning here keeps that
  // error and lets callers pass a fresh Py_BuildValue result without testing it.
  if (!args) return {};
  // Imported at the moment of use, so shapely is needed only by calls that ask for
  // as_shapely=True.
  Ref imported = Ref::steal(PyImport_ImportModule(module));
  if (!imported) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, kShapelyMissing);
    return {};
  }
  Ref function = Ref::steal(PyObject_GetAttrString(imported.get(), attribute));
  // From here on errors are passed through as they are: a missing attribute or an exception from
  // the call itself does not turn into the install hint.
  if (!function) return {};
  return Ref::steal(PyObject_CallObject(function.get(), args.get()));
}

Ref make_shapely_point(double latitude, double longitude) {
  // Shapely takes x before y, so longitude goes first: latitude 59.9 and longitude 10.7 become
  // Point(10.7, 59.9).
  return call_shapely("shapely.geometry", "Point", Ref::steal(Py_BuildValue("(dd)", longitude, latitude)));
}

Ref lat_lon_dict(double latitude, double longitude) {
  return new_dict([&](PyObject* d) {
    return set_item(d, "latitude", Ref::steal(PyFloat_FromDouble(latitude))) &&
           set_item(d, "longitude", Ref::steal(PyFloat_FromDouble(longitude)));
  });
}

// A new handle over the same graph whose selection holds the kept nodes.
template <class Filter>
PyObject* spatial_filter(PyObject* self, const char* level_text, const char* log_name, Filter&& filter) {
  // The borrow is held for the whole call, so h and the graph stay valid for the filter, which is
  // called once and before this returns. That is why the callers' lambdas may capture their locals
  // by reference.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  const KgHandle& h = kg(self)->value;
  // A copy, so replacing its content below leaves the selection of the handle the method was
  // called on as it was.
  fluent::Selection selection = selection_of(h);
  // Only the last level is filtered; nodes of earlier levels are not candidates.
  const std::vector<NodeIndex> nodes = fluent::last_level_nodes(selection);
  // The filter gets the selection as well as the nodes because the declared field names are looked
  // up through it. It returns the kept nodes or a message, and the message becomes a ValueError.
  MessageOr<std::vector<NodeIndex>> kept = filter(*h.graph, selection, nodes);
  if (!kept.ok()) {
    PyErr_SetString(PyExc_ValueError, kept.message().c_str());
    return nullptr;
  }
  // level_text and log_name are the method's name in its two spellings, such as "near_point" and
  // "NEAR_POINT"; keep them in step when adding a filter.
  fluent::replace_with_spatial_result(selection, std::move(kept).value(), level_text, log_name);
  return wrap_fluent_handle(fluent_working_copy(h), std::move(selection)).release();
}

// Both latitudes come before both longitudes. within_bounds_impl passes v[0] to v[3] on in this
// same order, which differs from the corner order of shapely's box.
constexpr const char* kBoundsFilterPos[] = {"min_lat", "max_lat", "min_lon", "max_lon", "lat_field", "lon_field"};
constexpr ArgSpec kWithinBoundsSpec{"KnowledgeGraph", "within_bounds", kBoundsFilterPos, 0, 4, {}};
constexpr const char* kNearPos[] = {"center_lat", "center_lon", "max_distance", "lat_field", "lon_field"};
constexpr ArgSpec kNearSpec{"KnowledgeGraph", "near_point", kNearPos, 0, 3, {}};
constexpr const char* kNearMPos[] = {"center_lat", "center_lon", "max_distance_m", "lat_field", "lon_field"};
constexpr ArgSpec kNearMSpec{"KnowledgeGraph", "near_point_m", kNearMPos, 0, 3, {}};
constexpr const char* kContainsPos[] = {"lat", "lon", "geometry_field"};
constexpr ArgSpec kContainsSpec{"KnowledgeGraph", "contains_point", kContainsPos, 0, 2, {}};
constexpr const char* kIntersectsPos[] = {"query_wkt", "geometry_field"};
constexpr ArgSpec kIntersectsSpec{"KnowledgeGraph", "intersects_geometry", kIntersectsPos, 0, 1, {}};

// Reads the four limits and any field names before spatial_filter borrows the handle, so a bad
// argument fails without touching it.
PyObject* within_bounds_impl(PyObject* self, const BoundArgs& args) {
  double v[4];
  GivenFields given;
  if (!read_numbers(args, 4, v) || !given_fields(args, 4, given)) return nullptr;
  return spatial_filter(self, "within_bounds", "WITHIN_BOUNDS",
                        [&](const DirGraph& g, const auto& selection, const auto& nodes) {
                          // Resolved inside the filter because it needs the graph and selection,
                          // which spatial_filter supplies. A name given in the call is passed
                          // along for it to take into account.
                          const CoordinateFields fields =
                              fluent::configured_coordinate_fields(g, selection, given.latitude, given.longitude);
                          // This filter yields a plain vector, so it is wrapped as a success to
                          // fit the result type spatial_filter expects.
                          return MessageOr<std::vector<NodeIndex>>(
                              fluent::filter_within_bounds(g, nodes, fields, v[0], v[1], v[2], v[3]));
                        });
}

PyObject* near_point_impl(PyObject* self, const BoundArgs& args) {
  double v[3];
  GivenFields given;
  if (!read_numbers(args, 3, v) || !given_fields(args, 3, given)) return nullptr;
  return spatial_filter(
      self, "near_point", "NEAR_POINT", [&](const DirGraph& g, const auto& selection, const auto& nodes) {
        const CoordinateFields fields =
            fluent::configured_coordinate_fields(g, selection, given.latitude, given.longitude);
        return MessageOr<std::vector<NodeIndex>>(fluent::filter_near_point(g, nodes, fields, v[0], v[1], v[2]));
      });
}

// Takes the same steps as near_point_impl, but v[2] is in metres and measured along the earth's
// surface. The same number therefore means something quite different in the two methods.
PyObject* near_point_m_impl(PyObject* self, const BoundArgs& args) {
  double v[3];
  GivenFields given;
  if (!read_numbers(args, 3, v) || !given_fields(args, 3, given)) return nullptr;
  return spatial_filter(
      self, "near_point_m", "NEAR_POINT_M", [&](const DirGraph& g, const auto& selection, const auto& nodes) {
        const CoordinateFields fields =
            fluent::configured_coordinate_fields(g, selection, given.latitude, given.longitude);
        return MessageOr<std::vector<NodeIndex>>(fluent::filter_near_point_m(g, nodes, fields, v[0], v[1], v[2]));
      });
}

// The point is read latitude first, though WKT shapes are written x first; v[0] and v[1] must be
// passed on in that order.
PyObject* contains_point_impl(PyObject* self, const BoundArgs& args) {
  double v[2];
  std::optional<std::string> field;
  if (!read_numbers(args, 2, v) || !optional_text(args, 2, field)) return nullptr;
  return spatial_filter(
      self, "contains_point", "CONTAINS_POINT", [&](const DirGraph& g, const auto& selection, const auto& nodes) {
        // An unset field leaves the choice to the type's declaration; the geometry name is settled
        // once for the whole set of nodes.
        const std::string geometry_field = fluent::configured_geometry_field(g, selection, field);
        return MessageOr<std::vector<NodeIndex>>(fluent::filter_contains_point(g, nodes, geometry_field, v[0], v[1]));
      });
}

PyObject* intersects_geometry_impl(PyObject* self, const BoundArgs& args) {
  std::optional<std::string> field;
  if (!optional_text(args, 1, field)) return nullptr;
  // Reading .wkt may run the object's own Python code. It happens before spatial_filter takes its
  // exclusive borrow, so a property that uses this same graph does not meet a borrow held by this
  // call.
  auto wkt = geometry_arg_to_wkt(args.get(0));
  if (!wkt) return nullptr;
  return spatial_filter(self, "intersects_geometry", "INTERSECTS_GEOMETRY",
                        [&](const DirGraph& g, const auto& selection, const auto& nodes) {
                          const std::string geometry_field = fluent::configured_geometry_field(g, selection, field);
                          // Already a result that can carry a message, so it is returned unwrapped
                          // and a failure surfaces as ValueError.
                          return fluent::filter_intersects_geometry(g, nodes, geometry_field, *wkt);
                        });
}

// ---- bounds, centroid, wkt_centroid ----

constexpr const char* kAggregatePos[] = {"lat_field", "lon_field", "as_shapely"};
// bounds and centroid share one table of names because spatial_summary reads both by the same
// slots: the fields at 0 and 1, as_shapely at 2.
constexpr ArgSpec kBoundsSpec{"KnowledgeGraph", "bounds", kAggregatePos, 0, 0, {}};
constexpr ArgSpec kCentroidSpec{"KnowledgeGraph", "centroid", kAggregatePos, 0, 0, {}};
constexpr const char* kWktCentroidPos[] = {"wkt_string", "as_shapely"};
constexpr ArgSpec kWktCentroidSpec{"KnowledgeGraph", "wkt_centroid", kWktCentroidPos, 0, 1, {}};

// The common part of bounds and centroid: reads the arguments, borrows the handle, collects the
// last level's nodes and resolves the field names. The callback then turns these into a Ref; an
// empty one means a Python error is set.
template <class Summarise>
PyObject* spatial_summary(PyObject* self, const BoundArgs& args, Summarise&& summarise) {
  GivenFields given;
  bool as_shapely = false;
  if (!given_fields(args, 0, given) || (args.given(2) && !args.to_bool(2, as_shapely))) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const KgHandle& h = kg(self)->value;
  // A reference is enough, as nothing here changes the selection and the shared borrow keeps it in
  // place.
  const fluent::Selection& selection = selection_of(h);
  const std::vector<NodeIndex> nodes = fluent::last_level_nodes(selection);
  const CoordinateFields fields =
      fluent::configured_coordinate_fields(*h.graph, selection, std::move(given.latitude), std::move(given.longitude));
  // The callback builds its Python result before the read guard and the borrow end. Ownership of
  // that result then passes to the caller.
  return summarise(*h.graph, nodes, fields, as_shapely).release();
}

PyObject* bounds_impl(PyObject* self, const BoundArgs& args) {
  return spatial_summary(
      self, args, [](const DirGraph& g, const auto& nodes, const CoordinateFields& fields, bool as_shapely) {
        auto b = fluent::selection_bounds(g, nodes, fields);
        // No box could be formed, for instance because nothing is selected. None is wrapped in a
        // Ref so that all branches of the lambda have one return type.
        if (!b) return Ref::borrow(Py_None);
        // box takes min x, min y, max x, max y, so longitudes and latitudes alternate: latitudes
        // 59 to 60 and longitudes 10 to 11 become box(10, 59, 11, 60).
        if (as_shapely)
          return call_shapely("shapely", "box",
                              Ref::steal(Py_BuildValue("(dddd)", b->min_lon, b->min_lat, b->max_lon, b->max_lat)));
        return new_dict([&](PyObject* d) {
          return set_item(d, "min_lat", Ref::steal(PyFloat_FromDouble(b->min_lat))) &&
                 set_item(d, "max_lat", Ref::steal(PyFloat_FromDouble(b->max_lat))) &&
                 set_item(d, "min_lon", Ref::steal(PyFloat_FromDouble(b->min_lon))) &&
                 set_item(d, "max_lon", Ref::steal(PyFloat_FromDouble(b->max_lon)));
        });
      });
}

// Averages points, one position per node with usable coordinates, and does not look at shapes;
// wkt_centroid is the method for a geometry.
PyObject* centroid_impl(PyObject* self, const BoundArgs& args) {
  return spatial_summary(
      self, args, [](const DirGraph& g, const auto& nodes, const CoordinateFields& fields, bool as_shapely) {
        auto c = fluent::selection_centroid(g, nodes, fields);
        if (!c) return Ref::borrow(Py_None);
        // Both helpers take latitude first; the swap to x, y order happens inside
        // make_shapely_point alone, so it must not be repeated here.
        return as_shapely ? make_shapely_point(c->latitude, c->longitude) : lat_lon_dict(c->latitude, c->longitude);
      });
}

// Works on the geometry passed in, not on the selection: the result depends only on the WKT text,
// and no new handle is made.
PyObject* wkt_centroid_impl(PyObject* self, const BoundArgs& args) {
  bool as_shapely = false;
  if (args.given(1) && !args.to_bool(1, as_shapely)) return nullptr;
  // Converted before the borrow for the same reason as in intersects_geometry_impl: the object's
  // wkt property can run Python code.
  auto wkt = geometry_arg_to_wkt(args.get(0));
  if (!wkt) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  auto centre = geo::wkt_centroid(*wkt);
  // Text that yields no centroid raises ValueError with the cause appended to the prefix.
  if (!centre.ok()) {
    PyErr_SetString(PyExc_ValueError, ("Failed to calculate centroid: " + centre.message()).c_str());
    return nullptr;
  }
  // Unpacked latitude first, the reverse of WKT's x y order, which suits both helpers below.
  const auto [latitude, longitude] = *centre;
  return (as_shapely ? make_shapely_point(latitude, longitude) : lat_lon_dict(latitude, longitude)).release();
}

constexpr auto kSpatialMethodFlags = METH_FASTCALL | METH_KEYWORDS;

// The defaults shown in these signatures are documentation only. Argument reading follows the
// tables and the implementations, so a changed default has to be edited in both places.
PyMethodDef kSpatialMethods[] = {
    {"within_bounds", as_pycfunction(&vector_entry<kWithinBoundsSpec, &within_bounds_impl>), kSpatialMethodFlags,
     "within_bounds($self, min_lat, max_lat, min_lon, max_lon, lat_field=None, lon_field=None)\n--\n\n"
     "Keep the selected nodes whose point lies in the box (edges included)."},
    {"near_point", as_pycfunction(&vector_entry<kNearSpec, &near_point_impl>), kSpatialMethodFlags,
     "near_point($self, center_lat, center_lon, max_distance, lat_field=None, lon_field=None)\n--\n\n"
     "Keep the selected nodes within max_distance degrees (plain Euclidean) of the centre."},
    {"near_point_m", as_pycfunction(&vector_entry<kNearMSpec, &near_point_m_impl>), kSpatialMethodFlags,
     "near_point_m($self, center_lat, center_lon, max_distance_m, lat_field=None, lon_field=None)\n--\n\n"
     "Keep the selected nodes within max_distance_m metres (geodesic, WGS-84) of the centre."},
    {"contains_point", as_pycfunction(&vector_entry<kContainsSpec, &contains_point_impl>), kSpatialMethodFlags,
     "contains_point($self, lat, lon, geometry_field=None)\n--\n\n"
     "Keep the selected nodes whose (multi)polygon holds the point strictly inside."},
    {"intersects_geometry", as_pycfunction(&vector_entry<kIntersectsSpec, &intersects_geometry_impl>),
     kSpatialMethodFlags,
     "intersects_geometry($self, query_wkt, geometry_field=None)\n--\n\n"
     "Keep the selected nodes whose geometry intersects the query (WKT text or an object with .wkt)."},
    {"bounds", as_pycfunction(&vector_entry<kBoundsSpec, &bounds_impl>), kSpatialMethodFlags,
     "bounds($self, lat_field=None, lon_field=None, as_shapely=False)\n--\n\n"
     "The bounding box of the selected nodes' points, or None."},
    {"centroid", as_pycfunction(&vector_entry<kCentroidSpec, &centroid_impl>), kSpatialMethodFlags,
     "centroid($self, lat_field=None, lon_field=None, as_shapely=False)\n--\n\n"
     "The mean position of the selected nodes' points, or None."},
    {"wkt_centroid", as_pycfunction(&vector_entry<kWktCentroidSpec, &wkt_centroid_impl>), kSpatialMethodFlags,
     "wkt_centroid($self, wkt_string, as_shapely=False)\n--\n\nThe centroid of a WKT geometry."},
};

MethodBlock kSpatialBlock{kKnowledgeGraphClass, kSpatialMethods, {}, {}};
// Registers the block during static initialisation, so it stays below kSpatialBlock.
const BlockRegistrar kSpatialRegistrar(kSpatialBlock);

}  // namespace
}  // namespace tessel::py

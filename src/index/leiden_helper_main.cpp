// leiden_helper: partitions a weighted, undirected graph with igraph's Leiden
// algorithm (modularity at the requested resolution, igraph's random
// generator seeded with the request's seed), so the same request always gets
// the same reply.
//
// Standard input: {"n_vertices":N,"edges":[[u,v],...],"weights":[w,...],
//                  "resolution":R,"seed":S}
// Standard output: {"membership":[c,...],"modularity":Q,"n_clusters":K}
// All of the input is read before anything is written. Bad input gets a
// message on standard error and exit status 1.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <igraph/igraph.h>

#include "support/error.hpp"
#include "support/json.hpp"

namespace {

using support::Error;
using support::Result;

// A request after parse_request has checked it: n_vertices is at most 2^32-1, every edge end is
// below n_vertices, there is one finite non-negative weight per edge and the resolution is finite
// and positive.
struct Request {
  uint64_t n_vertices = 0;
  std::vector<igraph_integer_t> ends;  // u0, v0, u1, v1, ...
  std::vector<double> weights;
  double resolution = 1.0;
  uint64_t seed = 0;
};

// membership holds one community number per vertex, in vertex order.
struct Partition {
  std::vector<uint32_t> membership;
  double modularity = 0.0;
  uint32_t n_clusters = 0;
};

// Reads until end of file. A read interrupted by a signal is retried; any other failure ends with
// the errno text.
Result<std::string> read_all_input() {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(0, buf, sizeof buf);
    if (r == 0) return out;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(support::errno_text(errno)).context("read standard input");
    }
    out.append(buf, static_cast<size_t>(r));
  }
}

// An unsigned integer value no greater than max.
bool read_uint(const json::Value& v, uint64_t max, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return false;
  }
  return out <= max;
}

Result<Request> parse_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error().context("parse request");
  auto reader = json::ObjectReader::open(*doc, doc->root, "a request object");
  if (!reader) return std::move(reader).error().context("parse request");
  Request req;

  const json::Value* n = reader->find("n_vertices");
  if (n == nullptr) return reader->missing("n_vertices").context("parse request");
  // The 32-bit bound lets membership and n_clusters be written as uint32_t without loss.
  if (!read_uint(*n, std::numeric_limits<uint32_t>::max(), req.n_vertices)) {
    return reader->error_at(*n, "n_vertices must be an unsigned 32-bit integer").context("parse request");
  }

  const json::Value* edges = reader->find("edges");
  if (edges == nullptr) return reader->missing("edges").context("parse request");
  if (!edges->is_array()) return reader->error_at(*edges, "edges must be an array").context("parse request");
  req.ends.reserve(edges->size() * 2);
  for (const auto& e : *edges) {
    uint64_t u = 0;
    uint64_t v = 0;
    // read_uint alone would let u == n_vertices through, so the strict check follows. With
    // n_vertices 3, ends 0 to 2 pass and 3 fails; with n_vertices 0, every edge fails.
    if (!e.is_array() || e.size() != 2 || !read_uint(e[0], req.n_vertices, u) ||
        !read_uint(e[1], req.n_vertices, v) || u >= req.n_vertices || v >= req.n_vertices) {
      return reader->error_at(e, "each edge must be a pair of vertex indexes below n_vertices")
          .context("parse request");
    }
    req.ends.push_back(static_cast<igraph_integer_t>(u));
    req.ends.push_back(static_cast<igraph_integer_t>(v));
  }

  const json::Value* weights = reader->find("weights");
  if (weights == nullptr) return reader->missing("weights").context("parse request");
  // Comparing with the edge count ties weights[i] to the i-th edge.
  if (!weights->is_array() || weights->size() != edges->size()) {
    return reader->error_at(*weights, "weights must be an array with one number per edge").context("parse request");
  }
  req.weights.reserve(weights->size());
  for (const auto& w : *weights) {
    if (!w.is_number() || !std::isfinite(w.get<double>()) || w.get<double>() < 0) {
      return reader->error_at(w, "each weight must be a finite number at least 0").context("parse request");
    }
    req.weights.push_back(w.get<double>());
  }

  const json::Value* resolution = reader->find("resolution");
  if (resolution == nullptr) return reader->missing("resolution").context("parse request");
  // A resolution of 0 is rejected along with negative and non-finite ones.
  if (!resolution->is_number() || !std::isfinite(resolution->get<double>()) || resolution->get<double>() <= 0) {
    return reader->error_at(*resolution, "resolution must be a positive number").context("parse request");
  }
  req.resolution = resolution->get<double>();

  const json::Value* seed = reader->find("seed");
  if (seed == nullptr) return reader->missing("seed").context("parse request");
  if (!read_uint(*seed, std::numeric_limits<uint64_t>::max(), req.seed)) {
    return reader->error_at(*seed, "seed must be an unsigned 64-bit integer").context("parse request");
  }
  return req;
}

// Owns the igraph objects of one run.
struct IgraphRun {
  igraph_t graph{};
  igraph_vector_t weights{};
  igraph_vector_t strength{};
  igraph_vector_int_t membership{};
  // Set only after igraph_create succeeds, so the destructor never destroys a graph that was not
  // built. The three vectors are created in the constructor and always destroyed.
  bool has_graph = false;
  IgraphRun() {
    igraph_vector_init(&weights, 0);
    igraph_vector_init(&strength, 0);
    igraph_vector_int_init(&membership, 0);
  }
  ~IgraphRun() {
    if (has_graph) igraph_destroy(&graph);
    igraph_vector_destroy(&weights);
    igraph_vector_destroy(&strength);
    igraph_vector_int_destroy(&membership);
  }
  IgraphRun(const IgraphRun&) = delete;
  IgraphRun& operator=(const IgraphRun&) = delete;
};

Error igraph_failure(const char* step, igraph_error_t code) {
  return Error(std::string(step) + ": " + igraph_strerror(code));
}

// When the total weight is 0 (no edges, or all weights 0), igraph is not called. Each vertex
// becomes its own community with modularity 0, so n_vertices 3 gives membership [0,1,2] and
// n_clusters 3, and 0 vertices give an empty reply.
Result<Partition> partition(const Request& req) {
  Partition out;
  double total = 0;
  for (double w : req.weights) total += w;
  if (total <= 0) {
    // Nothing connects the vertices: each one is a community of its own.
    out.membership.resize(req.n_vertices);
    for (uint64_t i = 0; i < req.n_vertices; ++i) out.membership[i] = static_cast<uint32_t>(i);
    out.n_clusters = static_cast<uint32_t>(req.n_vertices);
    return out;
  }

  IgraphRun run;
  igraph_vector_int_t ends;
  // A view over req.ends, not a copy, so req must outlive its use here.
  igraph_vector_int_view(&ends, req.ends.data(), static_cast<igraph_integer_t>(req.ends.size()));
  if (auto rc = igraph_create(&run.graph, &ends, static_cast<igraph_integer_t>(req.n_vertices), IGRAPH_UNDIRECTED);
      rc != IGRAPH_SUCCESS) {
    return igraph_failure("create graph", rc);
  }
  run.has_graph = true;
  if (auto rc = igraph_vector_resize(&run.weights, static_cast<igraph_integer_t>(req.weights.size()));
      rc != IGRAPH_SUCCESS) {
    return igraph_failure("weights", rc);
  }
  // igraph numbers edges in the order given to igraph_create, so edge i receives weights[i].
  for (size_t i = 0; i < req.weights.size(); ++i) VECTOR(run.weights)[static_cast<igraph_integer_t>(i)] = req.weights[i];
  // Weighted degrees, with loops counted, serve as Leiden's vertex weights.
  if (auto rc = igraph_strength(&run.graph, &run.strength, igraph_vss_all(), IGRAPH_ALL, IGRAPH_LOOPS, &run.weights);
      rc != IGRAPH_SUCCESS) {
    return igraph_failure("vertex strengths", rc);
  }
  // Seeding the default generator just before Leiden makes repeated runs of the same request give
  // the same membership.
  if (auto rc = igraph_rng_seed(igraph_rng_default(), static_cast<igraph_uint_t>(req.seed)); rc != IGRAPH_SUCCESS) {
    return igraph_failure("seed", rc);
  }
  // Modularity as Leiden's quality: vertex weights are the strengths and the
  // resolution is scaled by twice the total edge weight.
  igraph_integer_t clusters = 0;
  igraph_real_t quality = 0;
  // Scaling gives modularity. With total weight 5 and resolution 1, the parameter is 0.1. Beta is
  // 0.01, false means the membership is not used as a starting point, and -1 iterations means run
  // until it stops changing.
  if (auto rc = igraph_community_leiden(&run.graph, &run.weights, &run.strength, req.resolution / (2 * total), 0.01,
                                        false, -1, &run.membership, &clusters, &quality);
      rc != IGRAPH_SUCCESS) {
    return igraph_failure("leiden", rc);
  }
  igraph_real_t modularity = 0;
  // Modularity is recomputed on the undirected graph with the unscaled resolution, because
  // Leiden's quality value is on a different scale.
  if (auto rc = igraph_modularity(&run.graph, &run.membership, &run.weights, req.resolution, false, &modularity);
      rc != IGRAPH_SUCCESS) {
    return igraph_failure("modularity", rc);
  }
  out.membership.reserve(req.n_vertices);
  for (igraph_integer_t i = 0; i < igraph_vector_int_size(&run.membership); ++i) {
    out.membership.push_back(static_cast<uint32_t>(VECTOR(run.membership)[i]));
  }
  // A non-finite modularity is replaced by 0 so that the reply always carries a number.
  out.modularity = std::isfinite(modularity) ? modularity : 0.0;
  out.n_clusters = static_cast<uint32_t>(clusters);
  return out;
}

// For example, membership [0,0,1] with 2 clusters gives
// {"membership":[0,0,1],"modularity":Q,"n_clusters":2}.
std::string reply(const Partition& p) {
  std::string out = "{\"membership\":[";
  for (size_t i = 0; i < p.membership.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(p.membership[i]);
  }
  out += "],\"modularity\":";
  json::append_double(out, p.modularity);
  out += ",\"n_clusters\":" + std::to_string(p.n_clusters) + "}";
  return out;
}

// Loops over partial writes and retries after a signal. Any other error returns false with errno
// left for the caller.
bool write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(1, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// The message goes to standard error with the program name first, and the exit status is 1.
int fail(const Error& e) {
  const std::string line = "leiden_helper: " + e.chain() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

int main() {
  // With the ignoring handler, igraph errors come back as return codes that partition turns into
  // messages, instead of the default handler aborting the process.
  igraph_set_error_handler(igraph_error_handler_ignore);
  auto input = read_all_input();
  if (!input) return fail(input.error());
  auto req = parse_request(*input);
  if (!req) return fail(req.error());
  auto result = partition(*req);
  if (!result) return fail(result.error());
  // errno is read right after the failed write, before any other call can change it.
  if (!write_all(reply(*result))) return fail(Error(support::errno_text(errno)).context("write standard output"));
  return 0;
}

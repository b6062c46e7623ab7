/*
 * Fills a request's values from the query parameters or from the text given to an explained
 * search, under the same capacities, so both look for a node by the same cut name.
 */
#include "metrics_request.h"

#include "capacities.h"
#include "request_params.h"
#include "text_util.h"

MetricsRequest read_metrics_request() {
    MetricsRequest request;
    request.id = query_param("id", k_id_capacity);
    // An id that is present but empty also falls back to session.
    if (request.id.empty()) {
        request.id = query_param("session", k_id_capacity);
    }
    request.node = query_param("node", k_node_capacity);
    request.pwd = query_param("pwd", k_pwd_capacity);
    request.url = query_param("url", k_url_capacity);
    request.fresh = query_param("fresh", k_fresh_capacity);
    return request;
}

MetricsRequest metrics_request_for(std::string_view node, std::string_view id) {
    MetricsRequest request;
    request.node = cut_to_capacity(node, k_node_capacity);
    request.id = cut_to_capacity(id, k_id_capacity);
    return request;
}

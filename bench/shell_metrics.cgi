#!/bin/sh
# The floor of a CGI relay of node metrics: a shell that runs the same curl command as
# node-metrics (BOT_API_URL, id=bench) and prints whatever it gets. Benchmark only.
printf 'Content-Type: application/json; charset=utf-8\r\n\r\n'
exec curl -s --http1.1 --max-time 20 "$BOT_API_URL/sglang_metrics?id=bench" -w '\nKXHTTPSTATUS:%{http_code}'

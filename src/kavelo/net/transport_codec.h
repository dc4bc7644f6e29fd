// Brings every response record and request body to the REST transport: net::decode_json<T> / net::encode_json<T>
// (and so ApiRequestResult::json<T>() and ApiRequestBuilder::json(record)) read and write them through the
// default JsonCodec, i.e. the records' strict reader and compact writer. Include this where a control-plane
// operation reads or sends a record.
#pragma once

#include "kavelo/models/aws.h"
#include "kavelo/models/compute.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/manifest.h"
#include "kavelo/models/organization.h"
#include "kavelo/models/page.h"
#include "kavelo/models/query.h"
#include "kavelo/models/query_update.h"
#include "kavelo/models/workspace.h"
#include "kavelo/net/json_decode.h"

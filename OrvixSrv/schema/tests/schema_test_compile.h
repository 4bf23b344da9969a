#pragma once

// Compiling a schema text in the engine's tests: a compile error fails the calling test and gives no schema.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <variant>

#include "engine/schema_queries.h"
#include "engine/schema_registry.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema::TestNodes {

inline SchemaHandle compile_text(SchemaContext& store, std::string_view namespace_id, std::string_view domain,
                                 std::string_view json) {
    OwnedNode document = parse(json);
    CompileResult result = compile_document(store, namespace_id, domain, document.get());
    if (auto* error = std::get_if<EngineError>(&result)) {
        ADD_FAILURE() << json << ": " << error->text;
        return nullptr;
    }
    return std::move(std::get<SchemaHandle>(result));
}

}  // namespace OrvixSrv::Schema::TestNodes

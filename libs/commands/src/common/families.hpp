/*
 * Declares one factory function per command family, so code that assembles the families can
 * include this header alone; curation_family, for example, pairs the name "curation" with a table
 * of four operations.
 */
#pragma once

// The table of each family, defined in its folder.
#include "ambrisa/commands/commands.hpp"

namespace ambrisa::commands {

Family timeline_family();
Family sources_family();
Family review_family();
Family albums_family();
Family tags_family();
Family people_family();
Family pets_family();
Family files_family();
Family search_family();
Family status_family();
Family jobs_family();
Family memories_family();
Family curation_family();
Family places_family();
Family catalog_family();
Family collection_family();
Family stacks_family();
Family collections_family();
Family media_groups_family();

}  // namespace ambrisa::commands

#pragma once

// The catalog access layer in one include.
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/migrations.hpp"
#include "ambrisa/db/open.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"

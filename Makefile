# Entry points for people and CI. Every target installs what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PORT ?= 8080
RUN_DIR ?= $(CURDIR)/run
JOBS ?= $(shell nproc)
DB ?= embedded
PREFIX ?= /usr/local
DESTDIR ?=
WERROR ?= ON
# Where `make deb` puts the package.
DEB_DIR ?= $(CURDIR)
# Builds of one build directory take turns; builds of other checkouts (or other build
# directories) do not wait for them. Set BUILD_LOCK to one file for all of them to make every
# build on a small machine take turns.
BUILD_LOCK ?= $(abspath $(BUILD_DIR))/.build.lock

# Runs a command holding the build lock, and says so when it has to wait for another build.
LOCKED = ./scripts/with-build-lock.sh $(BUILD_LOCK)
# A build directory keeps the type and options it was configured with: they are passed to CMake
# when the directory is new or when they are given to make, so that a `make run` after a
# `make build BUILD_TYPE=Debug` does not configure (and rebuild) everything anew.
given = $(filter command line environment,$(origin $(1)))
# New: never configured, or a configuration that did not get as far as writing the build system.
NEW_BUILD_DIR = $(if $(and $(wildcard $(BUILD_DIR)/CMakeCache.txt),$(wildcard $(BUILD_DIR)/Makefile $(BUILD_DIR)/build.ninja)),,new)
CONFIGURE_OPTIONS = $(if $(NEW_BUILD_DIR)$(call given,BUILD_TYPE),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE)) \
	$(if $(NEW_BUILD_DIR)$(call given,WERROR),-DKELVO_WERROR=$(WERROR))
# Configures under the build lock (a build of the same directory may be reading what CMake
# writes), and only when there is something to configure: the build re-runs CMake itself when
# a CMakeLists.txt changed.
CONFIGURE = $(if $(strip $(NEW_BUILD_DIR) $(CONFIGURE_OPTIONS)),$(LOCKED) cmake -S . -B $(BUILD_DIR) $(CONFIGURE_OPTIONS) >/dev/null,true)
# What `make run`, `make install` and `make deb` need: the module (with the SDK library it
# links), kelvo-setup and the documentation viewer; no tests, benchmarks or preview client.
RUN_TARGETS = mod_kelvoserver kelvoserverapi kelvo-setup swagger_ui
# The edge host of docs/edge-modules.md.
TOOL_TARGETS = kelvo-edge-host
# Formcast and the tools of docs/formcast.md (Qt 6).
FORMCAST_TARGETS = formcast formconvert ide-standin

.PHONY: all setup setup-run configure build build-run tools formcast test run stop bench clean install \
	install-sdk uninstall deb

all: build

setup:
	@BUILD_DIR=$(abspath $(BUILD_DIR)) ./scripts/setup.sh

# Only the packages that building and running the server need.
setup-run:
	@BUILD_DIR=$(abspath $(BUILD_DIR)) DB=$(DB) ./scripts/setup.sh run

configure: setup
	@$(CONFIGURE)

build: configure
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS)

build-run: setup-run
	@$(CONFIGURE)
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS) --target $(RUN_TARGETS)

tools: setup-run
	@$(CONFIGURE)
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS) --target $(RUN_TARGETS) $(TOOL_TARGETS)

formcast: setup
	@$(CONFIGURE)
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS) --target $(FORMCAST_TARGETS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j2 --timeout 600

run: build-run
	@PORT=$(PORT) RUN_DIR=$(RUN_DIR) DB=$(DB) BUILD_DIR=$(abspath $(BUILD_DIR)) exec setpriv --pdeathsig TERM ./scripts/run.sh

# Stops the `make run` of RUN_DIR and returns once it has stopped.
stop:
	@./scripts/stop-run.sh $(RUN_DIR)

bench: build
	@BUILD_DIR=$(abspath $(BUILD_DIR)) ./bench/run.sh

# Builds only what it installs.
install: build-run
	@BUILD_DIR=$(abspath $(BUILD_DIR)) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) ./scripts/install.sh all

# Removes what `make install` (with the same PREFIX and DESTDIR) wrote.
uninstall:
	@PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) ./scripts/install.sh uninstall

# The SDK alone (headers, library, CMake package), under PREFIX only.
install-sdk: setup-run
	@$(CONFIGURE)
	@$(LOCKED) cmake --build $(BUILD_DIR) -j$(JOBS) --target kelvoserverapi
	@BUILD_DIR=$(abspath $(BUILD_DIR)) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) ./scripts/install.sh sdk

# A Debian package of the server in DEB_DIR (packaging/deb.sh says what it holds).
deb: build-run
	@BUILD_DIR=$(abspath $(BUILD_DIR)) DEB_DIR=$(abspath $(DEB_DIR)) ./packaging/deb.sh

clean:
	rm -rf $(BUILD_DIR)

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hypothesis import settings  # noqa: E402

# Examples are drawn at random and every one runs the codec: a bounded
# number keeps the stage fast; `--hypothesis-profile=long` digs deeper.
settings.register_profile("default", max_examples=60, deadline=None)
settings.register_profile("long", max_examples=1000, deadline=None)
settings.load_profile(os.environ.get("VRK_TEBU_HYPOTHESIS_PROFILE", "default"))

"""The binding families the generator knows; importing this module registers them."""
import classes  # noqa: F401
import enums  # noqa: F401
import standin_classes  # noqa: F401
import generic  # noqa: F401

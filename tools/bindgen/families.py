"""The binding families the generator knows: the checks their descriptions must pass."""
import classes
import enums
import generic
from descriptions import Checks

# Run in this order over the whole model once every description is read: the generic elements
# first, then the classes (which resolve every kind they use), then the enumerations.
CHECKS = Checks(per_kind={"class": classes.check_class, "interface": classes.check_class, "enum": enums.check,
                          "generic": generic.check_generic},
                model=[generic._check_model, classes._check_model, enums.check_model])

"""Host graph stand-in: the graph node and the parser base."""
import pytest

from velmo.framework.graph.graph import ModelGraphParser, Node


def test_add_input_links_both_nodes():
    conv, add = Node(None, 7), Node("Add", 9)
    assert (conv.layer, conv.native_depth, conv._inputs, conv._outputs) == (None, 7, [], [])
    add.add_input(conv)
    add.add_input(conv)
    assert add._inputs == [conv, conv] and conv._outputs == [add, add]
    assert add._outputs == [] and conv._inputs == []


def test_parse_model_parses_the_wrappers_native_model():
    class Parser(ModelGraphParser):
        def _parse(self, model, args):
            return [model, args]

    class Wrapper:
        native_model = object()

    assert Parser().parse_model(Wrapper(), (1,)) == [Wrapper.native_model, (1,)]
    with pytest.raises(NotImplementedError):
        ModelGraphParser().parse_model(Wrapper(), ())

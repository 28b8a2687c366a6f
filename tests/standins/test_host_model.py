"""The host model stand-in: flat view of the layer tree, graph parser and export preparation."""
from velmo.framework.model import LayerGroup, Model


class Leaf:
    def __init__(self, name, log=None):
        self.name, self.log = name, log

    def __quantized__(self):
        if self.log is None:
            return None
        leaf = self

        class Stub:
            def prepare_for_export(self):
                leaf.log.append(leaf.name)
        return Stub()


def tree(*items):
    group = LayerGroup()
    for item in items:
        group.append(item)
    return group


def test_flat_view_is_the_leaves_depth_first():
    model = Model(object())
    a, b, c, d = (Leaf(n) for n in "abcd")
    for layer in (a, tree(b, tree(), tree(c)), d):
        model.layer_group.append(layer)
    assert model.flat_view() == [a, b, c, d]
    assert Model(object()).flat_view() == []


def test_graph_parser_comes_from_the_class_attribute():
    class Parser:
        pass

    class Backend(Model):
        _graph_parsing_cls = Parser

    assert isinstance(Backend(object()).graph_parser, Parser)
    assert Model(object()).graph_parser is None


def test_export_preparation_goes_through_each_quantised_leaf():
    log = []
    model = Model(object())
    for layer in (Leaf("a", log), tree(Leaf("b"), Leaf("c", log))):
        model.layer_group.append(layer)
    model.prepare_quantization_export()
    assert log == ["a", "c"]

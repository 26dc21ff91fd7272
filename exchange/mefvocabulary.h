// The tags and attribute names the model reader looks at, coded by their place in one list.
#pragma once

#include <QString>
#include <QStringList>

namespace MefReading {

// Every tag and attribute name the reader looks at, coded by its place here.
enum Word {
    TagOpsaMef,
    TagDefineFaultTree,
    TagModelData,
    TagDefineComponent,
    TagDefineGate,
    TagDefineBasicEvent,
    TagDefineHouseEvent,
    TagDefineParameter,
    TagDefineCcfGroup,
    TagLabel,
    TagAttributes,
    TagAttribute,
    TagMembers,
    TagDistribution,
    TagFactor,
    TagFactors,
    // Formulas.
    TagAnd,
    TagOr,
    TagNot,
    TagXor,
    TagNand,
    TagNor,
    TagIff,
    TagImply,
    TagNull,
    TagAtleast,
    TagCardinality,
    TagConstant,
    TagGate,
    TagBasicEvent,
    TagHouseEvent,
    TagEvent,
    // Expressions.
    TagFloat,
    TagInt,
    TagBool,
    TagPi,
    TagParameter,
    TagSystemMissionTime,
    TagNeg,
    TagAdd,
    TagSub,
    TagMul,
    TagDiv,
    TagMin,
    TagMax,
    TagMean,
    TagExp,
    TagLog,
    TagLog10,
    TagSqrt,
    TagAbs,
    TagPow,
    TagExponential,
    TagGlm,
    TagWeibull,
    TagPeriodicTest,
    TagUniformDeviate,
    TagNormalDeviate,
    TagLognormalDeviate,
    TagGammaDeviate,
    TagBetaDeviate,
    TagHistogram,
    TagBin,
    TagCos,
    TagSin,
    TagTan,
    TagAcos,
    TagAsin,
    TagAtan,
    TagCosh,
    TagSinh,
    TagTanh,
    TagMod,
    TagCeil,
    TagFloor,
    TagEq,
    TagDf,
    TagLt,
    TagGt,
    TagLeq,
    TagGeq,
    TagIte,
    TagSwitch,
    TagCase,
    TagExternFunction,
    TagTestInitiatingEvent,
    TagTestFunctionalEvent,
    TagInclude,
    TagHypothesis,
    TagSource,
    TagTarget,
    // Parts of a model that a fault-tree document has no place for.
    TagDefineEventTree,
    TagDefineInitiatingEvent,
    TagDefineConsequence,
    TagDefineConsequenceGroup,
    TagDefineRule,
    TagDefineAlignment,
    TagDefineSubstitution,
    TagDefineExternFunction,
    TagDefineExternLibrary,
    // Attributes.
    AttrName,
    AttrRole,
    AttrValue,
    AttrLevel,
    AttrModel,
    AttrType,
    AttrFile,
    AttrHref,
    AttrParse,
    AttrXpointer,
    WordCount
};

// The words of `Word`, in its order: the vocabulary the element tree codes each tag by.
const QStringList &vocabulary();
const QString &word(Word code);
// <and> to <cardinality>: a formula of a gate.
bool isConnective(int code);
// <gate>, <basic-event>, <house-event> and <event>.
bool isReference(int code);
// <label> and <attributes>, which say nothing of what an element means.
bool isDescriptive(int code);
// Parts of a model that a fault-tree document has no place for.
bool isDropped(int code);

// Text helpers every part of the reader shares.

// A value of the token type: blanks around it and runs of them inside collapsed.
QString token(const QString &text);
// A number as errors and warnings write it: the shortest text that reads back as the same double.
QString number(double value);
// "2", "at least 2" or "2 to 4": how many arguments an element takes.
QString takesText(int least, int most);
// The document's gate type of <and>, <or> and <xor>.
const QString &gateType(int code);

extern const QString kOrGate;
extern const QString kNotGate;
extern const QString kVoteGate;
extern const QString kBasicEvent;
extern const QString kHouseEvent;

} // namespace MefReading
